#pragma once

#include <string>
#include <string_view>

#include "vorn-error-set/debug_text.hpp"

namespace vorn::error_set {

// Writers of the Debug forms of records, tuples and lists. The compact form puts everything
// on one line; the alternate form puts each field on its own line, indented by four spaces
// and followed by ",". A field's value is written by a callable (std::string&, bool alternate).
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name, bool alternate)
      : out_(out), alternate_(alternate) {
    out_ += name;
  }
  template <class F>
  void field(std::string_view name, F&& write) {
    if (alternate_) {
      out_ += fields_ ? "" : " {\n";
      std::string value;
      write(value, true);
      out_ += "    ";
      out_ += name;
      out_ += ": ";
      append_indented(out_, value);
      out_ += ",\n";
    } else {
      out_ += fields_ ? ", " : " { ";
      out_ += name;
      out_ += ": ";
      write(out_, false);
    }
    fields_ = true;
  }
  void finish() {
    if (fields_) out_ += alternate_ ? "}" : " }";
  }

 private:
  std::string& out_;
  bool alternate_;
  bool fields_ = false;
};

class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name, bool alternate)
      : out_(out), alternate_(alternate) {
    out_ += name;
  }
  template <class F>
  void field(F&& write) {
    if (alternate_) {
      out_ += fields_ ? "" : "(\n";
      std::string value;
      write(value, true);
      out_ += "    ";
      append_indented(out_, value);
      out_ += ",\n";
    } else {
      out_ += fields_ ? ", " : "(";
      write(out_, false);
    }
    fields_ = true;
  }
  void finish() {
    if (fields_) out_ += ")";
  }

 private:
  std::string& out_;
  bool alternate_;
  bool fields_ = false;
};

class DebugList {
 public:
  DebugList(std::string& out, bool alternate) : out_(out), alternate_(alternate) { out_ += "["; }
  template <class F>
  void entry(F&& write) {
    if (alternate_) {
      out_ += entries_ ? "" : "\n";
      std::string value;
      write(value, true);
      out_ += "    ";
      append_indented(out_, value);
      out_ += ",\n";
    } else {
      if (entries_) out_ += ", ";
      write(out_, false);
    }
    entries_ = true;
  }
  void finish() { out_ += "]"; }

 private:
  std::string& out_;
  bool alternate_;
  bool entries_ = false;
};

}  // namespace vorn::error_set
