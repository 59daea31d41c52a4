// A compiled message catalogue written by the tests, so that a child can
// show which diagnostics pass through the catalogue and which do not.
#pragma once

#include <map>
#include <string>

#include "test_support.h"

// Writes DIR/xx/LC_MESSAGES/lantern.mo with the given translations.
void write_catalogue(const std::string &dir,
                     const std::map<std::string, std::string> &translations);

// In a child: switches the messages to the language "xx" of the catalogue
// below dir (a path as the child sees it). False if no such locale.
bool use_catalogue(const std::string &dir);

// Copies the machine's C.UTF-8 locale into the root, for use_catalogue in a
// child chrooted there.
void install_utf8_locale(const TestRoot &root);
