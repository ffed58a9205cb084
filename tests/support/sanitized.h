// JU_TEST_SANITIZED: this build runs under ASan or TSan, whose runtime owns
// malloc and free (GCC and clang say so in different ways).
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JU_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JU_TEST_SANITIZED 1
#endif
#endif
