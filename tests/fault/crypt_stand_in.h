// A stand-in for the library's crypt_r and crypt_gensalt_rn, linked into the
// test programs that need hashing or making a setting to fail: a phrase given
// an answer gets it, a refused prefix fails as a library without the method
// does, and every other call goes to the real library.
#pragma once

// From now on crypt_r answers the phrase with this result (null allowed) and
// this errno. Set before any thread hashes.
void answer_crypt(const char *phrase, const char *result, int error);

// How many calls came from threads other than the one that loaded the
// program (in a forked child: the thread that forked).
int crypt_calls_off_main_thread();

// From now on crypt_gensalt_rn fails for this prefix with EINVAL.
void refuse_gensalt(const char *prefix);
