/*
 * velmo-client.h - what the library calls of the device's parameter-service
 * client library (libvelmo.so). Names and values are NUL-terminated text;
 * the options record and the error flag belong to the caller.
 */
#ifndef JUSERIAL_VELMO_CLIENT_H
#define JUSERIAL_VELMO_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Caller-owned options record: thirteen 32-bit words on the caller's stack. */
typedef struct VelmoOptions {
  uint32_t word[13];
} VelmoOptions;

/* A commit asks for itself in the options record: right before velmo_commit
 * the caller stores VELMO_COMMIT_OPTION in word VELMO_COMMIT_OPTION_WORD
 * (the second) and touches nothing else. What the value selects is the
 * client library's own; the caller only passes it on. */
enum { VELMO_COMMIT_OPTION_WORD = 1, VELMO_COMMIT_OPTION = 10 };

/* Opaque group context. */
typedef struct VelmoGroup VelmoGroup;

/* Makes the record fit for use, whatever it held. */
void velmo_options_reset(VelmoOptions *options);

/* The parameter's value as new text that the caller releases with free(),
 * the client library's own allocator (never g_free, which need not be the
 * same allocator), or NULL where it has none. */
char *velmo_param_get(const char *name, VelmoOptions *options, int *error);

/* Stores a value; the error flag says whether it was stored. */
int velmo_param_set(const char *name, const char *value, VelmoOptions *options, int *error);

VelmoGroup *velmo_group_open(const char *group, VelmoOptions *options, int *error);
int velmo_group_read(VelmoGroup *group, VelmoOptions *options, int *error);
/* Accepts whatever velmo_group_open returned, NULL included. */
void velmo_group_close(VelmoGroup *group);

/* Commits the values written before it; the error flag tells. */
int velmo_commit(VelmoOptions *options, int *error);

#ifdef __cplusplus
}
#endif

#endif
