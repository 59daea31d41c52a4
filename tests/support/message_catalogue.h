// A compiled message catalogue written by the tests, so that a child can
// show which diagnostics pass through the catalogue and which do not.
#pragma once

#include <map>
#include <string>

#include "common.h"
#include "test_support.h"

// Writes DIR/LANGUAGE/LC_MESSAGES/DOMAIN.mo with the given translations
// (that of "" is the catalogue's header, which may name its character set).
void write_catalogue(const std::string &dir,
                     const std::map<std::string, std::string> &translations,
                     const std::string &language = "xx",
                     const std::string &domain = TEXT_DOMAIN);

// In a child: switches the messages to the language "xx" of the catalogue
// below dir (a path as the child sees it). False if no such locale.
bool use_catalogue(const std::string &dir);

// Copies the machine's C.UTF-8 locale into the root, for use_catalogue in a
// child chrooted there.
void install_utf8_locale(const TestRoot &root);
