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
  // The values are chosen so that every query is one test of the value's
  // bits: 1 for a deferred record, 4 for an extra.
  enum class form : std::uint8_t {
    raw = 0,
    deferred = 1,
    spliced = 3,
    raw_extra = 4,
    deferred_extra = 5,
    record = 6,
  };

  text_db_entry() = default;

  // The links are the list's, not the entry's state: the link operations
  // and the bindings' hooks, which relink the lines of a group, set them.
  text_db_entry *prev = nullptr;
  text_db_entry *next = nullptr;

  // A new entry of the loaded lines, in the database's storage: raw bytes
  // in the loaded text, raw_length long from line_at.
  static text_db_entry loaded(std::uint32_t line_at, std::uint32_t raw_length) {
    return text_db_entry(line_at, raw_length, POOLED);
  }
  // A new entry made in memory, which holds its extra itself.
  static text_db_entry made(bool has_record, bool changed) {
    form made_form = has_record ? form::record : form::raw_extra;
    return text_db_entry(
        0, 0, static_cast<std::uint32_t>(made_form) | (changed ? CHANGED : 0));
  }

  // Queries.
  form kind() const { return static_cast<form>(state_ & FORM); }
  // Whether the entry takes part in lookups: its record is made or
  // deferred.
  bool has_record() const { return (state_ & 3) != 0; }
  // Whether its record is not made yet and its name begins its line.
  bool is_deferred() const { return (state_ & 1) != 0; }
  bool is_spliced() const { return kind() == form::spliced; }
  bool keeps_record() const { return kind() == form::record; }
  // Whether the entry's bytes, and its record, are in an extra.
  bool has_extra() const { return (state_ & 4) != 0; }
  // Whether it is a deferred line as loaded, in the loaded text.
  bool is_plain_deferred() const { return (state_ & 5) == 1; }
  // Written from its record (or its splice), not as read.
  bool is_changed() const { return (state_ & CHANGED) != 0; }
  // The entry lives in the database's storage, not in a block of its own.
  bool is_pooled() const { return (state_ & POOLED) != 0; }
  std::uint32_t raw_length() const { return raw_length_; }
  std::uint32_t line_at() const {
    assert(!has_extra());
    return line_at_;
  }
  std::size_t key_length() const {
    assert(is_deferred());
    return state_ >> KEY_SHIFT;
  }
  // Whether the line as loaded takes a new password as it stands (the
  // binding's name_length pass); false for any other form.
  bool takes_password() const {
    return is_plain_deferred() && (state_ & TAKES_PASSWORD) != 0;
  }
  std::uint32_t extra_index() const {
    assert(has_extra() && is_pooled());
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
    return (state_ & RECORD_POOLED) != 0;
  }
  // The kept record passed the check slot when it was stored, and is
  // written without another.
  bool record_is_checked() const {
    assert(keeps_record());
    return (state_ & CHECKED) != 0;
  }

  // The longest name a deferred entry keeps the length of.
  static constexpr std::size_t LONGEST_KEY = (std::size_t{1} << 22) - 1;

  // Transitions.
  void set_raw_length(std::uint32_t length) { raw_length_ = length; }
  // The loaded line begins at another offset of the loaded text.
  void place(std::uint32_t line_at) {
    assert(!has_extra());
    line_at_ = line_at;
  }
  void defer(std::size_t key_length, bool takes_password) {
    assert(kind() == form::raw || kind() == form::raw_extra);
    assert(key_length <= LONGEST_KEY);
    form deferred_form =
        kind() == form::raw ? form::deferred : form::deferred_extra;
    state_ = (state_ & (CHANGED | POOLED)) |
             static_cast<std::uint32_t>(deferred_form) |
             (takes_password ? TAKES_PASSWORD : 0) |
             static_cast<std::uint32_t>(key_length) << KEY_SHIFT;
  }
  void move_to_extra(std::uint32_t extra) {
    assert(kind() == form::raw || kind() == form::deferred);
    set_form(kind() == form::raw ? form::raw_extra : form::deferred_extra);
    ref_ = extra;
  }
  void splice(std::uint32_t password_text) {
    assert(is_plain_deferred());
    set_form(form::spliced);
    state_ |= CHANGED;
    ref_ = password_text;
  }
  void keep_record_in_new_extra(std::uint32_t extra, bool pooled,
                                bool checked) {
    assert(!has_extra());
    ref_ = extra;
    set_form(form::record);
    set_record_flags(pooled, checked);
  }
  void keep_record(bool pooled, bool checked) {
    assert(has_extra());
    set_form(form::record);
    set_record_flags(pooled, checked);
  }
  void release_record() {
    if (kind() == form::record) {
      set_form(form::raw_extra);
    }
    set_record_flags(false, false);
  }
  void mark_changed() { state_ |= CHANGED; }

 private:
  // The state word: the form in the low bits, then the flags, then a
  // deferred entry's key length.
  static constexpr std::uint32_t FORM = 7;
  static constexpr std::uint32_t CHANGED = 1 << 3;
  static constexpr std::uint32_t POOLED = 1 << 4;
  static constexpr std::uint32_t RECORD_POOLED = 1 << 5;   // record
  static constexpr std::uint32_t CHECKED = 1 << 6;         // record
  static constexpr std::uint32_t TAKES_PASSWORD = 1 << 7;  // deferred, spliced
  static constexpr int KEY_SHIFT = 10;                     // deferred forms

  text_db_entry(std::uint32_t line_at, std::uint32_t raw_length,
                std::uint32_t state)
      : line_at_(line_at), raw_length_(raw_length), state_(state) {}

  void set_form(form next) {
    state_ = (state_ & ~FORM) | static_cast<std::uint32_t>(next);
  }
  void set_record_flags(bool pooled, bool checked) {
    state_ = (state_ & ~(RECORD_POOLED | CHECKED)) |
             (pooled ? RECORD_POOLED : 0) | (checked ? CHECKED : 0);
  }

  std::uint32_t line_at_ = 0;     // raw, deferred, spliced
  std::uint32_t raw_length_ = 0;  // the raw bytes' length
  std::uint32_t state_ = 0;
  std::uint32_t ref_ = 0;  // per the form
};

// Small, for a million of them take that many times the size.
static_assert(sizeof(text_db_entry) <= 32);
