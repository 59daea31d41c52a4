// A stand-in for the library's crypt_r, linked into the test programs that
// need hashing to fail: a phrase given an answer gets it, every other phrase
// is hashed by the real library.
#pragma once

// From now on crypt_r answers the phrase with this result (null allowed) and
// this errno. Set before any thread hashes.
void answer_crypt(const char *phrase, const char *result, int error);

// How many calls came from threads other than the one that loaded the
// program (in a forked child: the thread that forked).
int crypt_calls_off_main_thread();
