// One entry of a loaded database: which form it is in, what its reference
// names in that form, and the transitions between forms. Only this type
// reads or writes an entry's state; the engine's files call its
// transitions, and the bindings ask its queries.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

// An entry is one of these forms; `ref` and the other fields mean what the
// form says, and the accessors check it (in builds with assertions).
//
//   form            its bytes                 ref names    record
//   raw             in the loaded text        -            none (a "+"/"-"
//                                                          line, or one
//                                                          that does not
//                                                          parse)
//   raw_extra       in its extra              the extra    none
//   deferred        in the loaded text        -            made on first use
//                                                          from the line; its
//                                                          name is the first
//                                                          key_length bytes
//   deferred_extra  in its extra              the extra    the same
//   spliced         in the loaded text        the new      made on first use
//                                             password's   from the line with
//                                             text         that password
//   record          in its extra (or none)    the extra    kept in the extra
//
// Transitions:
//
//   loaded (new entry)          -> raw
//   defer                       raw -> deferred, raw_extra -> deferred_extra
//   move_to_extra               raw -> raw_extra, deferred -> deferred_extra
//   splice                      deferred, spliced -> spliced (changed)
//   keep_record_in_new_extra    raw, deferred, spliced -> record
//   keep_record                 raw_extra, deferred_extra, record -> record
//   release_record              record -> raw_extra
//
// A spliced entry ends its splice only by becoming a record: the record
// made from its spliced line, or one an update stores in its place. Its
// reference then names the extra, never the password text again.
class text_db_entry {
 public:
  enum class form : std::uint8_t {
    raw,
    raw_extra,
    deferred,
    deferred_extra,
    spliced,
    record,
  };

  text_db_entry() = default;

  // The links are the list's, not the entry's state: the link operations
  // and the bindings' hooks, which relink the lines of a group, set them.
  text_db_entry *prev = nullptr;
  text_db_entry *next = nullptr;

  // A new entry of the loaded lines, in the database's storage: raw bytes
  // in the loaded text, raw_length long from line_at.
  static text_db_entry loaded(std::uint32_t line_at, std::uint32_t raw_length) {
    text_db_entry entry;
    entry.line_at_ = line_at;
    entry.raw_length_ = raw_length;
    entry.pooled_ = true;
    return entry;
  }
  // A new entry made in memory, which holds its extra itself.
  static text_db_entry made(bool has_record, bool changed) {
    text_db_entry entry;
    entry.set_form(has_record ? form::record : form::raw_extra);
    entry.changed_ = changed;
    return entry;
  }

  // Queries.
  form kind() const { return static_cast<form>(form_); }
  // Whether the entry takes part in lookups: its record is made or
  // deferred.
  bool has_record() const { return kind() >= form::deferred; }
  // Whether its record is not made yet and its name begins its line.
  bool is_deferred() const {
    return kind() == form::deferred || kind() == form::deferred_extra ||
           kind() == form::spliced;
  }
  bool is_spliced() const { return kind() == form::spliced; }
  bool keeps_record() const { return kind() == form::record; }
  // Whether the entry's bytes, and its record, are in an extra.
  bool has_extra() const {
    return kind() == form::raw_extra || kind() == form::deferred_extra ||
           kind() == form::record;
  }
  // Whether it is a deferred line as loaded, in the loaded text.
  bool is_plain_deferred() const {
    return kind() == form::deferred || kind() == form::spliced;
  }
  // Written from its record (or its splice), not as read.
  bool is_changed() const { return changed_; }
  // The entry lives in the database's storage, not in a block of its own.
  bool is_pooled() const { return pooled_; }
  std::uint32_t raw_length() const { return raw_length_; }
  std::uint32_t line_at() const {
    assert(!has_extra());
    return line_at_;
  }
  std::size_t key_length() const {
    assert(is_deferred());
    return key_length_;
  }
  // Whether the line as loaded takes a new password as it stands (the
  // binding's name_length pass); false for any other form.
  bool takes_password() const { return is_plain_deferred() && takes_password_; }
  std::uint32_t extra_index() const {
    assert(has_extra() && pooled_);
    return ref_;
  }
  std::uint32_t password_text() const {
    assert(is_spliced());
    return ref_;
  }
  // The kept record is in the database's storage, wiped and given back
  // with it.
  bool record_is_pooled() const {
    assert(keeps_record());
    return record_pooled_;
  }
  // The kept record passed the check slot when it was stored, and is
  // written without another.
  bool record_is_checked() const {
    assert(keeps_record());
    return checked_;
  }

  // Transitions.
  void set_raw_length(std::uint32_t length) { raw_length_ = length; }
  // The loaded line begins at another offset of the loaded text.
  void place(std::uint32_t line_at) {
    assert(!has_extra());
    line_at_ = line_at;
  }
  void defer(std::size_t key_length, bool takes_password) {
    assert(kind() == form::raw || kind() == form::raw_extra);
    set_form(kind() == form::raw ? form::deferred : form::deferred_extra);
    key_length_ = static_cast<unsigned>(key_length);
    takes_password_ = takes_password;
  }
  void move_to_extra(std::uint32_t extra) {
    assert(kind() == form::raw || kind() == form::deferred);
    set_form(kind() == form::raw ? form::raw_extra : form::deferred_extra);
    ref_ = extra;
  }
  void splice(std::uint32_t password_text) {
    assert(is_plain_deferred());
    set_form(form::spliced);
    ref_ = password_text;
    changed_ = true;
  }
  void keep_record_in_new_extra(std::uint32_t extra, bool pooled,
                                bool checked) {
    assert(!has_extra());
    ref_ = extra;
    set_form(form::record);
    record_pooled_ = pooled;
    checked_ = checked;
  }
  void keep_record(bool pooled, bool checked) {
    assert(has_extra());
    set_record(pooled, checked);
  }
  void release_record() {
    if (kind() == form::record) {
      set_form(form::raw_extra);
    }
    record_pooled_ = false;
    checked_ = false;
  }
  void mark_changed() { changed_ = true; }

 private:
  void set_form(form next) { form_ = static_cast<std::uint8_t>(next); }
  void set_record(bool pooled, bool checked) {
    set_form(form::record);
    record_pooled_ = pooled;
    checked_ = checked;
  }

  std::uint32_t line_at_ = 0;     // raw, deferred, spliced
  std::uint32_t raw_length_ = 0;  // the raw bytes' length
  unsigned key_length_ : 22 = 0;  // deferred forms
  std::uint8_t form_ : 3 = 0;
  bool changed_ : 1 = false;
  bool pooled_ : 1 = false;
  bool record_pooled_ : 1 = false;   // record
  bool checked_ : 1 = false;         // record
  bool takes_password_ : 1 = false;  // deferred, spliced
  std::uint32_t ref_ = 0;            // per the form
};

// Small, for a million of them take that many times the size.
static_assert(sizeof(text_db_entry) <= 32);
