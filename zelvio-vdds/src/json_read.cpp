/*
 * Reads JSON text against a schema while the parser's SAX events arrive, and writes JSON strings.
 * read_json_record feeds the parser through CountingIt, whose copies publish the read position in
 * one shared mark, and Reader takes the events. Reader keeps a stack with one Frame per open
 * container; for each value next_slot turns the top frame into a Slot that says where the value
 * goes and which kind it must have. A callback that finds a fault stores its text with the place
 * taken from the mark and returns false, which ends the parse.
 */
#include "json_read.h"

#include <algorithm>
#include <iterator>

namespace zv::vdds {

namespace {

using json = nlohmann::json;

// Tells the reader how far the parser has read, for the place of a fault.
struct CountingIt {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  const char** mark = nullptr;
  reference operator*() const { return *p; }
  // The mark ends up one past the last character the parser took, so its offset from the start is
  // also that character's 1-based column on the first line.
  CountingIt& operator++() {
    *mark = ++p;
    return *this;
  }
  CountingIt operator++(int) {
    CountingIt old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIt& o) const { return p == o.p; }
  bool operator!=(const CountingIt& o) const { return p != o.p; }
};

const char* expected_text(JsonKind k) {
  switch (k) {
    case JsonKind::Bool:
      return "a boolean";
    case JsonKind::U16:
      return "u16";
    case JsonKind::U32:
      return "u32";
    case JsonKind::U64:
      return "u64";
    case JsonKind::String:
      return "a string";
    case JsonKind::StringMap:
      return "a map";
    case JsonKind::StringArray:
    case JsonKind::RecordArray:
      return "a sequence";
    case JsonKind::Record:
      break;
  }
  return "a record";
}

// The next value's place in the record being read.
struct Slot {
  JsonKind kind = JsonKind::Record;
  bool nullable = false;
  bool skip = false;
  const JsonSchema* record = nullptr;
  // Points into the parent's JSON value. It holds only until the parent grows, which is enough
  // because a container opened here is popped before the parent takes its next value.
  json* target = nullptr;
  const char* name = nullptr;  // the target's key in its record
};

// One open container. Obj and Seq both fill a record, the first by key and the second by position;
// Skip stands for a container whose content is not kept.
struct Frame {
  enum Type { Obj, Seq, Map, List, Skip };
  explicit Frame(Type t) : type(t) {}
  Type type;
  const JsonSchema* schema = nullptr;
  JsonKind elem = JsonKind::String;
  const JsonSchema* elem_schema = nullptr;
  json* out = nullptr;
  std::vector<bool> seen;
  size_t index = 0;
  int field = -1;  // Obj: the field whose value comes next; -2 for an unknown key
  std::string map_key;
};

class Reader {
 public:
  // The bytes, the schema and the mark are only referred to, so they must outlive the reader.
  Reader(std::string_view data, const JsonSchema& root, const char** mark)
      : data_(data), root_(root), mark_(mark) {}

  json result;
  std::string fault;

  bool null() { return scalar("null", json()); }
  bool boolean(bool v) {
    return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", v);
  }
  // The parser sends integers written with a minus sign here and the others to number_unsigned;
  // one too large for 64 bits arrives as number_float and so fails as a wrong type.
  bool number_integer(json::number_integer_t v) {
    return number("integer `" + std::to_string(v) + "`", v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return number("integer `" + std::to_string(v) + "`", v);
  }
  bool number_float(json::number_float_t v, const std::string& raw) {
    return number("floating point `" + raw + "`", v);
  }
  bool string(std::string& v) { return scalar("string \"" + v + "\"", v); }
  bool binary(json::binary_t&) { return fail_here("invalid type: bytes"); }

  bool start_object(std::size_t) {
    Slot s;
    if (!next_slot(s)) return false;
    // The skipped container still needs a frame of its own: its end event pops one, and its keys
    // must not be matched against the outer record.
    if (s.skip) return push_skip();
    if (s.kind == JsonKind::Record) {
      *s.target = json::object();
      Frame f(Frame::Obj);
      f.schema = s.record;
      f.out = s.target;
      f.seen.assign(s.record->fields.size(), false);
      stack_.push_back(std::move(f));
      return true;
    }
    if (s.kind == JsonKind::StringMap) {
      *s.target = json::object();
      Frame f(Frame::Map);
      f.out = s.target;
      stack_.push_back(std::move(f));
      return true;
    }
    return type_fault("map", s);
  }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (f.type == Frame::Skip) return true;
    if (f.type == Frame::Map) {
      f.map_key = k;
      return true;
    }
    f.field = -2;
    const auto& fields = f.schema->fields;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (k != fields[i].name) continue;
      // In {"a":1,"a":2} the fault falls on the second key, at column 10, where the parser has
      // just read the closing quotation mark.
      if (f.seen[i]) return fail_here(std::string("duplicate field `") + fields[i].name + "`");
      f.seen[i] = true;
      f.field = static_cast<int>(i);
    }
    return true;
  }

  bool end_object() {
    Frame& f = stack_.back();
    if (f.type == Frame::Obj) {
      for (size_t i = 0; i < f.seen.size(); ++i) {
        // A required nullable field that came as null counts as seen, so it passes here although
        // scalar has erased it from the result.
        if (f.schema->fields[i].required && !f.seen[i])
          return fail_here(std::string("missing field `") + f.schema->fields[i].name + "`");
      }
    }
    return pop();
  }

  bool start_array(std::size_t) {
    Slot s;
    if (!next_slot(s)) return false;
    if (s.skip) return push_skip();
    if (s.kind == JsonKind::Record) {
      *s.target = json::object();
      Frame f(Frame::Seq);
      f.schema = s.record;
      f.out = s.target;
      stack_.push_back(std::move(f));
      return true;
    }
    if (s.kind == JsonKind::StringArray || s.kind == JsonKind::RecordArray) {
      *s.target = json::array();
      Frame f(Frame::List);
      f.elem = s.kind == JsonKind::StringArray ? JsonKind::String : JsonKind::Record;
      f.elem_schema = s.record;
      f.out = s.target;
      stack_.push_back(std::move(f));
      return true;
    }
    return type_fault("sequence", s);
  }

  bool end_array() {
    Frame& f = stack_.back();
    if (f.type == Frame::Seq) {
      const auto& fields = f.schema->fields;
      // Optional fields at the tail may be left out. With three fields of which the first two are
      // required, [1] gives "invalid length 1".
      for (size_t i = f.index; i < fields.size(); ++i) {
        if (fields[i].required) return length_fault(f, f.index);
      }
    }
    return pop();
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (!fault.empty()) return false;
    // The library's text opens with its own error number and place; only the part after "column N:
    // " is kept, since place adds the position in this program's form.
    std::string what = ex.what();
    if (auto c = what.find("column "); c != std::string::npos) {
      if (auto colon = what.find(": ", c); colon != std::string::npos)
        what = what.substr(colon + 2);
    }
    if (what.find("expected end of input") != std::string::npos) what = "trailing characters";
    // The parser also counts the read that hits the end of input, so position can be one more than
    // the size; without the limit place would index past the data.
    fault = what + place(std::min(position, data_.size()));
    return false;
  }

 private:
  std::string place(size_t offset) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
      if (data_[i] == '\n') ++line, line_start = i + 1;
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  }

  bool fail_here(const std::string& what) {
    fault = what + place(static_cast<size_t>(*mark_ - data_.data()));
    return false;
  }

  bool type_fault(const std::string& found, const Slot& s) {
    const std::string exp = s.kind == JsonKind::Record ? std::string("struct ") + s.record->name
                                                       : expected_text(s.kind);
    return fail_here("invalid type: " + found + ", expected " + exp);
  }

  bool length_fault(const Frame& f, size_t n) {
    return fail_here("invalid length " + std::to_string(n) + ", expected struct " + f.schema->name +
                     " with " + std::to_string(f.schema->fields.size()) + " elements");
  }

  static void set_slot(Slot& s, const JsonField& field, json* target) {
    s.kind = field.kind;
    s.nullable = field.nullable;
    s.record = field.record;
    s.target = target;
    s.name = field.name;
  }

  // Call it once per value, since it uses up the place: it clears the pending field, advances the
  // position or appends an element. An empty stack means the root, which is read as a record.
  bool next_slot(Slot& s) {
    if (stack_.empty()) {
      s.kind = JsonKind::Record;
      s.record = &root_;
      s.target = &result;
      return true;
    }
    Frame& f = stack_.back();
    switch (f.type) {
      case Frame::Skip:
        s.skip = true;
        return true;
      case Frame::Obj: {
        const int i = f.field;
        f.field = -1;
        if (i < 0) {
          s.skip = true;
          return true;
        }
        const JsonField& field = f.schema->fields[static_cast<size_t>(i)];
        // Indexing creates the member as null; scalar erases it again when a nullable field holds
        // null.
        set_slot(s, field, &(*f.out)[field.name]);
        return true;
      }
      case Frame::Seq: {
        const auto& fields = f.schema->fields;
        // For a two-field record the third element finds index 2 and reports length 3.
        if (f.index >= fields.size()) return length_fault(f, f.index + 1);
        const JsonField& field = fields[f.index++];
        set_slot(s, field, &(*f.out)[field.name]);
        return true;
      }
      case Frame::Map:
        s.kind = JsonKind::String;
        // A key repeated in a map is no fault: the later value overwrites the earlier one.
        s.target = &(*f.out)[f.map_key];
        return true;
      case Frame::List:
        s.kind = f.elem;
        s.record = f.elem_schema;
        f.out->push_back(json());
        s.target = &f.out->back();
        return true;
    }
    return false;
  }

  bool push_skip() {
    stack_.emplace_back(Frame::Skip);
    return true;
  }

  bool pop() {
    stack_.pop_back();
    return true;
  }

  // The parser reads one character past a number to find its end; a fault belongs at the
  // number's last character.
  bool number(const std::string& found, json value) {
    // In {"n":70000} the parser has already taken the closing brace, column 11, when it reports
    // the number; stepping back one puts a u16 fault at column 10. A number that ends the input
    // has no such extra character. The old mark is put back afterwards because the parser will not
    // read that character again.
    const char* m = *mark_;
    if (m > data_.data() &&
        std::string_view("0123456789.eE+-").find(m[-1]) == std::string_view::npos)
      *mark_ = m - 1;
    const bool ok = scalar(found, std::move(value));
    *mark_ = m;
    return ok;
  }

  // A value where the slot wants one: checked against the slot's kind and stored.
  bool scalar(const std::string& found, json value) {
    Slot s;
    if (!next_slot(s)) return false;
    if (s.skip) return true;
    // Comes before the kind check, which null would fail. Only set_slot makes a slot nullable, so
    // the stack has a frame here.
    if (value.is_null() && s.nullable) {
      if (s.name) stack_.back().out->erase(s.name);
      return true;
    }
    switch (s.kind) {
      case JsonKind::Bool:
        if (!value.is_boolean()) return type_fault(found, s);
        break;
      case JsonKind::String:
        if (!value.is_string()) return type_fault(found, s);
        break;
      case JsonKind::U16:
      case JsonKind::U32:
      case JsonKind::U64: {
        if (!value.is_number_integer()) return type_fault(found, s);
        const uint64_t limit = s.kind == JsonKind::U16   ? 0xFFFFu
                               : s.kind == JsonKind::U32 ? 0xFFFFFFFFu
                                                         : UINT64_MAX;
        // The sign test comes first, so a negative value is never converted to unsigned; for u16,
        // 65535 passes and 65536 does not.
        if (!value.is_number_unsigned() || value.get<uint64_t>() > limit)
          return fail_here("invalid value: " + found + ", expected " + expected_text(s.kind));
        break;
      }
      default:
        return type_fault(found, s);
    }
    *s.target = std::move(value);
    return true;
  }

  std::string_view data_;
  const JsonSchema& root_;
  const char** mark_;
  std::vector<Frame> stack_;
};

}  // namespace

Result<nlohmann::json> read_json_record(std::string_view bytes, const JsonSchema& schema) {
  // The parser would skip a byte-order mark; a record never starts with one.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return fail("expected value at line 1 column 1");
  const char* mark = bytes.data();
  Reader reader(bytes, schema, &mark);
  CountingIt first{bytes.data(), &mark}, last{bytes.data() + bytes.size(), &mark};
  const bool ok = json::sax_parse(first, last, &reader);
  if (!ok || !reader.fault.empty())
    return fail(reader.fault.empty() ? "EOF while parsing a value" : reader.fault);
  return std::move(reader.result);
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string json_quoted(std::string_view s) {
  std::string q;
  append_json_string(q, s);
  return q;
}

// With the default handler dump throws on invalid UTF-8; replace writes U+FFFD instead.
std::string compact_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zv::vdds
