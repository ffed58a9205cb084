/*
 * velmo.h - a stand-in for the device's parameter-service client library,
 * libvelmo.so, for building and testing off the device. It keeps the
 * parameters and groups in memory (or in a file, see velmo_sim_load) and
 * lets a test script faults and read back what happened.
 *
 * Client side: the seven operations a device application links against.
 * Control side: velmo_sim_*, for tests and tools only; the device's real
 * client library has none of it.
 */
#ifndef VELMO_STANDIN_H
#define VELMO_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include "velmo-client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- client side ------------------------------------------------------ */

/* The types and the seven calls are declared in velmo-client.h, as the
 * library calls them. Client calls: the caller sets *error to 0 before a call; a failing call
 * sets it to 1, a successful one leaves it alone. The int results are 0, or
 * -1 when the call set the flag. A NULL options record counts as failure.
 * velmo_options_reset zeroes the record. velmo_param_get returns a malloc'ed
 * copy of the value, or NULL (flag untouched) for an absent parameter or a
 * NULL name. velmo_group_open returns a context also for a missing group
 * (with the flag set); velmo_group_read fails unless the context is open and
 * its group is still there; velmo_group_close takes NULL or any context that
 * open returned. velmo_commit records the commit (see velmo_sim_commit_count)
 * and writes an attached file back. */

/* ---- control side ----------------------------------------------------- */

typedef enum {
  VELMO_OP_ANY = 0, /* in velmo_sim_fault: count calls of every operation */
  VELMO_OP_OPTIONS_RESET,
  VELMO_OP_PARAM_GET,
  VELMO_OP_PARAM_SET,
  VELMO_OP_GROUP_OPEN,
  VELMO_OP_GROUP_READ,
  VELMO_OP_GROUP_CLOSE,
  VELMO_OP_COMMIT,
  VELMO_OP_COUNT
} VelmoOp;

typedef enum {
  VELMO_FAULT_NONE = 0,
  VELMO_FAULT_FLAG,      /* error flag set; no value, nothing stored/opened/committed */
  VELMO_FAULT_NO_VALUE,  /* flag left 0; get returns NULL, open returns NULL,
                            set/commit silently do nothing */
  VELMO_FAULT_VALUE_FLAG /* get: the value (or "" when absent) AND the flag;
                            other operations: do their work, then set the flag.
                            velmo_options_reset under FLAG or NO_VALUE leaves
                            the record untouched; velmo_group_close counts
                            towards faults but always releases the context. */
} VelmoFault;

/* One logged client call. Texts are copies owned by the stand-in. */
typedef struct VelmoCall {
  VelmoOp op;
  char *name;             /* parameter or group name; NULL for none (also a NULL name passed) */
  char *value;            /* set: the value written; get: the text returned, or NULL */
  int error_after;        /* the error flag as the call left it (0 for void calls) */
  uint32_t options_word1; /* commit: the options record's second word */
} VelmoCall;

/* Forget everything: parameters, groups, faults, log, counters; detach from
 * any file. */
void velmo_sim_reset(void);

/* Parameters: put (replaces; value copied), remove, look (no copy; NULL when
 * absent; valid until the next change). */
void velmo_sim_put(const char *name, const char *value);
void velmo_sim_remove(const char *name);
const char *velmo_sim_value(const char *name);

/* Groups: velmo_group_open and velmo_group_read succeed only for a group
 * that was added. */
void velmo_sim_add_group(const char *group);
void velmo_sim_remove_group(const char *group);

/* Make the nth call (1-based) of op fail in the given way, counting from
 * now; VELMO_OP_ANY counts every client call. Several faults may be armed;
 * a fault fires once. When several fall due on the same call, the one armed
 * first takes effect and all of them are spent. nth 0 or VELMO_FAULT_NONE
 * arms nothing. */
void velmo_sim_fault(VelmoOp op, unsigned nth, VelmoFault fault);
void velmo_sim_clear_faults(void);

/* The call log since the last reset or velmo_sim_clear_log; every client
 * call is logged, failed ones included. Entries stay valid until the log is
 * cleared. */
size_t velmo_sim_log_size(void);
const VelmoCall *velmo_sim_log_entry(size_t index);
unsigned velmo_sim_call_count(VelmoOp op); /* VELMO_OP_ANY: all calls */
void velmo_sim_clear_log(void);

/* Texts handed out by velmo_param_get since the last reset. The stand-in
 * allocates them with malloc; callers release them with free(), as the
 * client's contract says (velmo-client.h). */
unsigned velmo_sim_texts_handed_out(void);
/* Tells the stand-in a pointer was freed; returns 1 if it was one of its
 * texts still outstanding, else 0. A test's interposed free() calls this: it
 * neither allocates nor frees, and ignores the stand-in's own frees. */
int velmo_sim_note_free(const void *ptr);
/* Texts handed out and not yet noted as freed. */
unsigned velmo_sim_texts_outstanding(void);

/* Group contexts returned by velmo_group_open and not yet closed. */
unsigned velmo_sim_groups_open(void);

/* Commits so far, and the value the parameter held at the last commit
 * (NULL if absent then). */
unsigned velmo_sim_commit_count(void);
const char *velmo_sim_committed_value(const char *name);

/* File-backed store: load "name=value" lines from path (the value is all
 * after the first '='; blank lines and lines starting with '#' are skipped;
 * groups are lines "[group]"), replacing the parameters and groups held; a
 * missing file gives an empty store. From then on every commit writes the
 * store back to that path atomically (temporary file in the same directory,
 * fsync, rename); a commit whose write fails sets the flag. Save writes
 * groups first, then parameters sorted by name, the same atomic way; texts
 * the format cannot hold (a newline anywhere, '=' in a name, a name starting
 * with '#' or '[') make it fail with EINVAL rather than write a damaged file.
 * Both return 0, or -1 with errno (a malformed file: EINVAL, nothing
 * changed). If the environment variable VELMO_STORE names a file when the
 * stand-in is first used, it is loaded this way automatically. */
int velmo_sim_load(const char *path);
int velmo_sim_save(const char *path);

#ifdef __cplusplus
}
#endif

#endif
