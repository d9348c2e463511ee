// The Go syntax check: the Go grammar's generated tree-sitter parser, Go's
// own lexer (goscan), and tests on the tree for what the grammar lets
// through and Go's parser refuses: semicolons that Go inserts at line ends,
// keywords read as names, the file's frame, import paths, parameter lists
// and the statements and headers Go restricts.
#include <tree_sitter/api.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "writegate/goscan.h"
#include "writegate/writegate.h"

extern "C" const TSLanguage* tree_sitter_go(void);

namespace zek::writegate {

namespace {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// The error node of tree-sitter's recovery (ts_builtin_sym_error).
bool IsError(TSNode n) { return ts_node_symbol(n) == static_cast<TSSymbol>(-1); }

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Nodes read as one token: literals with inner structure.
bool Atomic(std::string_view type) {
  return IsOneOf(type, {"interpreted_string_literal", "raw_string_literal", "rune_literal"});
}

// Nodes whose children Go separates with semicolons.
bool SemicolonList(std::string_view type) {
  return IsOneOf(type, {"source_file", "block", "expression_case", "default_case", "type_case", "communication_case",
                        "expression_switch_statement", "type_switch_statement", "select_statement", "import_spec_list",
                        "var_spec_list", "const_declaration", "type_declaration", "field_declaration_list",
                        "interface_type", "statement_list"});
}

// A token as the tree has it, with the lowest node it shares with the token
// before it.
struct TreeToken {
  TSNode node;
  TSNode lca;
};

class Checker {
 public:
  explicit Checker(std::string_view src) : src_(src) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  void AddAt(size_t off, std::string msg, int rank = 1) {
    size_t line =
        static_cast<size_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), off) - line_starts_.begin());
    errs_.push_back(
        GoSyntaxError{static_cast<int>(line), static_cast<int>(off - line_starts_[line - 1]) + 1, std::move(msg)});
    ranks_.push_back(rank);
  }
  void Add(TSNode n, std::string msg) { AddAt(ts_node_start_byte(n), std::move(msg)); }

  std::string_view Text(TSNode n) const {
    uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    return src_.substr(a, b - a);
  }
  static std::string_view Type(TSNode n) { return ts_node_type(n); }

  void Run(TSNode root) {
    goscan::Scan scan = goscan::Tokenize(src_);
    scan_ = &scan;
    for (auto& e : scan.errors) AddAt(e.offset, std::move(e.message), 0);
    Walk(root);
    TopLevel(root);
    Tokens(scan);
    scan_ = nullptr;
  }

  // One error per line, as Go's own tools report them: the lexer's before
  // the tests', the tests' before the grammar's, then by column.
  std::vector<GoSyntaxError> Take() {
    std::vector<size_t> order(errs_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const GoSyntaxError &a = errs_[x], &b = errs_[y];
      if (a.Line != b.Line) return a.Line < b.Line;
      if (ranks_[x] != ranks_[y]) return ranks_[x] < ranks_[y];
      return a.Column < b.Column;
    });
    std::vector<GoSyntaxError> out;
    for (size_t i : order) {
      if (!out.empty() && out.back().Line == errs_[i].Line) continue;
      out.push_back(std::move(errs_[i]));
    }
    return out;
  }

 private:
  std::string Found(TSNode n) const {
    std::string_view t = Text(n);
    size_t end = t.find_first_of(" \t\r\n(){}[];,.");
    if (end == 0) end = 1;
    std::string word(text::CutBytes(t.substr(0, end), 32));
    return "'" + word + "'";
  }

  // One iterative pass over the tree: tree-sitter's own errors, the tests
  // on single nodes, and the tokens in order with their common ancestors.
  void Walk(TSNode root) {
    std::vector<TSNode> stack{root};
    TSTreeCursor cur = ts_tree_cursor_new(root);
    TSNode pending_lca = root;
    size_t pending_depth = SIZE_MAX;
    for (;;) {
      TSNode n = ts_tree_cursor_current_node(&cur);
      std::string_view type = Type(n);
      bool leaf = ts_node_child_count(n) == 0 || Atomic(type);
      if (ts_node_is_missing(n)) {
        AddAt(ts_node_start_byte(n),
              "expected " + std::string(type == "identifier" ? "name" : "'" + std::string(type) + "'"), 2);
      } else if (IsError(n)) {
        AddAt(ts_node_start_byte(n), "syntax error: unexpected " + Found(n), 2);
        leaf = true;
      } else {
        Node(n, type);
      }
      if (leaf) {
        if (type != "comment" && ts_node_end_byte(n) > ts_node_start_byte(n) && !IsError(n)) {
          tokens_.emplace(ts_node_start_byte(n), TreeToken{n, pending_lca});
          pending_depth = SIZE_MAX;
        }
      } else if (ts_tree_cursor_goto_first_child(&cur)) {
        stack.push_back(ts_tree_cursor_current_node(&cur));
        continue;
      }
      for (;;) {
        if (ts_tree_cursor_goto_next_sibling(&cur)) {
          stack.back() = ts_tree_cursor_current_node(&cur);
          size_t parent = stack.size() - 2;
          if (parent < pending_depth) {
            pending_depth = parent;
            pending_lca = stack[parent];
          }
          break;
        }
        if (!ts_tree_cursor_goto_parent(&cur)) {
          ts_tree_cursor_delete(&cur);
          return;
        }
        stack.pop_back();
      }
    }
  }

  // The tests on single nodes.
  void Node(TSNode n, std::string_view type) {
    if (type == "import_spec") {
      ImportPath(ts_node_child_by_field_name(n, "path", 4));
    } else if (type == "parameter_list") {
      Parameters(n);
    } else if (type == "method_declaration" || type == "method_elem" || type == "method_spec") {
      TSNode tp = ts_node_child_by_field_name(n, "type_parameters", 15);
      if (!ts_node_is_null(tp)) Add(tp, "method must have no type parameters");
    } else if (type == "go_statement" || type == "defer_statement") {
      TSNode x = ts_node_named_child(n, 0);
      if (!ts_node_is_null(x) && Type(x) != "call_expression" && !IsError(x)) {
        AddAt(ts_node_end_byte(x),
              std::string("function must be invoked in ") + (type == "go_statement" ? "go" : "defer") + " statement");
      }
    } else if (type == "var_spec" || type == "const_spec") {
      ValueSpec(n, type);
    } else if (type == "short_var_declaration") {
      TSNode left = ts_node_child_by_field_name(n, "left", 4);
      for (uint32_t i = 0; !ts_node_is_null(left) && i < ts_node_named_child_count(left); ++i) {
        TSNode x = ts_node_named_child(left, i);
        if (!IsOneOf(Type(x), {"identifier", "comment", "iota", "nil", "true", "false"})) {
          Add(x, "expected identifier on left side of :=");
        }
      }
    } else if (type == "range_clause") {
      TSNode left = ts_node_child_by_field_name(n, "left", 4);
      if (!ts_node_is_null(left) && Named(left) > 2) Add(left, "expected at most 2 expressions");
    } else if (type == "composite_literal") {
      CompositeLiteral(n);
    } else if (type == "if_statement" || type == "for_clause" || type == "expression_switch_statement") {
      Header(n, type);
    }
  }

  uint32_t Named(TSNode n) const {
    uint32_t count = 0;
    for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
      if (Type(ts_node_named_child(n, i)) != "comment") ++count;
    }
    return count;
  }

  void ImportPath(TSNode lit) {
    if (ts_node_is_null(lit) || ts_node_has_error(lit)) return;
    std::string path;
    if (!Unquote(Text(lit), path)) return;  // the lexer reports it
    static constexpr std::u32string_view kIllegal = U"!\"#$%&'()*,:;<=>?[\\]^{|}`\uFFFD";
    bool ok = !path.empty();
    for (size_t i = 0; ok && i < path.size();) {
      auto d = text::DecodeRune(path, i);
      if (!text::IsGraphic(d.rune) || text::IsSpace(d.rune) || kIllegal.find(d.rune) != std::u32string_view::npos) {
        ok = false;
      }
      i += d.size;
    }
    if (!ok) Add(lit, "invalid import path: " + std::string(Text(lit)));
  }

  // Either every parameter has a name or none has. The grammar's reading of
  // a parameter list is ambiguous, so the entries are read from Go's
  // tokens: "name Type", "name ...Type", a lone name (which takes the type
  // of a later entry) or a type alone.
  void Parameters(TSNode n) {
    if (ts_node_has_error(n)) return;
    uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
    auto first = std::lower_bound(scan_->tokens.begin(), scan_->tokens.end(), start,
                                  [](const goscan::Token& t, uint32_t off) { return t.start < off; });
    if (first == scan_->tokens.end() || Tok(*first) != "(") return;
    enum Entry { kNamed, kLone, kType };
    std::vector<std::pair<Entry, size_t>> entries;
    std::vector<const goscan::Token*> cur;
    int depth = 0;
    auto classify = [&]() {
      if (cur.empty()) return;
      Entry e = kType;
      if (cur[0]->kind == goscan::Kind::kIdent) {
        if (cur.size() == 1) {
          e = kLone;
        } else {
          std::string_view second = Tok(*cur[1]);
          if (second == "[") {
            // "name []T" or "name [N]T" has a type after the brackets; a
            // generic type "T[A]" ends there.
            int d = 0;
            size_t k = 1;
            for (; k < cur.size(); ++k) {
              std::string_view w = Tok(*cur[k]);
              if (w == "[" || w == "(" || w == "{") ++d;
              if ((w == "]" || w == ")" || w == "}") && --d == 0) break;
            }
            e = (k + 1 < cur.size() || (cur.size() > 2 && Tok(*cur[2]) == "]")) ? kNamed : kType;
          } else if (second != ".") {
            e = kNamed;
          }
        }
      }
      entries.emplace_back(e, cur[0]->start);
      cur.clear();
    };
    for (auto it = first + 1; it != scan_->tokens.end() && it->start < end; ++it) {
      std::string_view w = Tok(*it);
      if (w == "(" || w == "[" || w == "{") ++depth;
      if (w == ")" || w == "]" || w == "}") {
        if (depth == 0) break;
        --depth;
      }
      if (depth == 0 && w == ",") {
        classify();
        continue;
      }
      cur.push_back(&*it);
    }
    classify();
    bool any_named = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.first == kNamed; });
    if (!any_named) return;
    bool pending = false;
    for (const auto& [e, off] : entries) {
      if (e == kType) {
        AddAt(off, "mixed named and unnamed parameters");
        return;
      }
      pending = e == kLone;
    }
    if (pending) AddAt(entries.back().second, "mixed named and unnamed parameters");
  }

  std::string_view Tok(const goscan::Token& t) const { return src_.substr(t.start, t.end - t.start); }

  void ValueSpec(TSNode n, std::string_view type) {
    bool has_type = !ts_node_is_null(ts_node_child_by_field_name(n, "type", 4));
    bool has_value = !ts_node_is_null(ts_node_child_by_field_name(n, "value", 5));
    if (type == "var_spec") {
      if (!has_type && !has_value) Add(n, "missing variable type or initialization");
      return;
    }
    if (has_value) return;
    // The first constant of a group needs a value, and so does any constant
    // with a type.
    TSNode prev = ts_node_prev_named_sibling(n);
    while (!ts_node_is_null(prev) && Type(prev) == "comment") prev = ts_node_prev_named_sibling(prev);
    if (has_type || ts_node_is_null(prev) || Type(prev) != "const_spec") Add(n, "missing constant value");
  }

  // Go reads "T{" in a statement header as the start of the block unless
  // the literal stands in parentheses or brackets.
  void CompositeLiteral(TSNode n) {
    TSNode t = ts_node_child_by_field_name(n, "type", 4);
    if (ts_node_is_null(t)) return;
    std::string_view tt = Type(t);
    if (!IsOneOf(tt, {"type_identifier", "identifier", "qualified_type", "generic_type"})) return;
    TSNode child = n;
    for (TSNode p = ts_node_parent(n); !ts_node_is_null(p); child = p, p = ts_node_parent(p)) {
      std::string_view pt = Type(p);
      if (IsOneOf(pt, {"parenthesized_expression", "argument_list", "literal_value", "index_expression",
                       "slice_expression", "func_literal", "block", "type_arguments"})) {
        return;
      }
      if (IsOneOf(pt, {"if_statement", "for_statement", "for_clause", "range_clause", "expression_switch_statement",
                       "type_switch_statement"})) {
        // Only its header matters, not its body, its cases or its else.
        if (IsOneOf(Type(child),
                    {"block", "if_statement", "expression_case", "default_case", "type_case", "comment"})) {
          return;
        }
        Add(n, "syntax error: cannot use composite literal of a named type here without parentheses");
        return;
      }
    }
  }

  // Statement headers take an expression where Go wants one.
  void Header(TSNode n, std::string_view type) {
    const char* field = type == "expression_switch_statement" ? "value" : "condition";
    TSNode c = ts_node_child_by_field_name(n, field, static_cast<uint32_t>(std::strlen(field)));
    if (ts_node_is_null(c)) {
      if (type == "if_statement") Add(n, "missing condition in if statement");
      return;
    }
    std::string_view ct = Type(c);
    if (IsOneOf(ct, {"short_var_declaration", "assignment_statement", "inc_statement", "dec_statement",
                     "send_statement", "var_declaration"})) {
      Add(c, std::string("expected ") + (type == "if_statement" ? "boolean expression" : "expression") +
                 ", found simple statement");
    }
  }

  // The file's frame: one package clause first, then imports, then
  // declarations; the grammar lets statements and further package clauses
  // stand anywhere at the top.
  void TopLevel(TSNode root) {
    bool seen_package = false, seen_decl = false;
    uint32_t n = ts_node_named_child_count(root);
    for (uint32_t i = 0; i < n; ++i) {
      TSNode c = ts_node_named_child(root, i);
      std::string_view type = Type(c);
      if (type == "comment" || IsError(c)) continue;
      if (!seen_package) {
        seen_package = true;
        if (type != "package_clause") {
          Add(c, "expected 'package', found " + Found(c));
          continue;
        }
        continue;
      }
      if (type == "import_declaration") {
        if (seen_decl) Add(c, "expected declaration, found 'import'");
        continue;
      }
      seen_decl = true;
      if (!IsOneOf(type, {"function_declaration", "method_declaration", "const_declaration", "var_declaration",
                          "type_declaration"})) {
        Add(c, "expected declaration, found " + Found(c));
      }
    }
    if (!seen_package) AddAt(src_.size(), "expected 'package', found 'EOF'");
  }

  // Go's tokens against the tree's: a keyword the grammar read as a name,
  // and a semicolon Go inserts at a line end where the tree runs on.
  void Tokens(const goscan::Scan& scan) {
    const auto& toks = scan.tokens;
    for (size_t i = 0; i < toks.size(); ++i) {
      const goscan::Token& t = toks[i];
      auto it = tokens_.find(t.start);
      // (The grammar's reading of a parameter list can take a type's keyword
      // for a name; parameter lists are tested on Go's tokens below.)
      if (t.kind == goscan::Kind::kKeyword && it != tokens_.end() &&
          !IsOneOf(src_.substr(t.start, t.end - t.start), {"map", "chan", "func", "struct", "interface"}) &&
          IsOneOf(Type(it->second.node),
                  {"identifier", "type_identifier", "field_identifier", "package_identifier", "label_name"})) {
        AddAt(t.start, "syntax error: unexpected keyword " + std::string(src_.substr(t.start, t.end - t.start)));
      }
      if (!t.auto_semi || i + 1 >= toks.size()) continue;
      auto next = tokens_.find(toks[i + 1].start);
      if (next == tokens_.end() || ts_node_end_byte(next->second.node) != toks[i + 1].end) continue;
      auto prev = tokens_.find(t.start);
      if (prev == tokens_.end() || ts_node_end_byte(prev->second.node) != t.end) continue;
      std::string_view lca = Type(next->second.lca);
      if (SemicolonList(lca)) continue;
      if (IsOneOf(lca, {"argument_list", "literal_value", "parameter_list", "type_arguments", "type_parameter_list"})) {
        static const std::unordered_map<std::string_view, std::string_view> kWhere = {
            {"argument_list", "argument list"},
            {"literal_value", "composite literal"},
            {"parameter_list", "parameter list"},
            {"type_arguments", "type argument list"},
            {"type_parameter_list", "type parameter list"}};
        AddAt(t.semi,
              "syntax error: unexpected newline in " + std::string(kWhere.at(lca)) + "; possibly missing comma or )");
      } else {
        AddAt(t.semi, "syntax error: unexpected newline");
      }
    }
  }

  std::string_view src_;
  std::vector<size_t> line_starts_;
  std::vector<GoSyntaxError> errs_;
  std::vector<int> ranks_;
  std::unordered_map<uint32_t, TreeToken> tokens_;
  const goscan::Scan* scan_ = nullptr;
};

}  // namespace

std::string GoSyntaxErrors::Line(size_t i) const {
  const GoSyntaxError& e = Errors[i];
  return Path + ":" + std::to_string(e.Line) + ":" + std::to_string(e.Column) + ": " + e.Message;
}

namespace {

// The grammar knows a line end only as a newline character, while Go also
// ends a line with a general comment that spans lines: the parser gets the
// text with such comments blanked out, line ends kept, offsets unchanged.
std::string ForGrammar(std::string_view src, const goscan::Scan& scan) {
  std::string out(src);
  size_t from = 0;
  for (size_t i = 0; i <= scan.tokens.size(); ++i) {
    size_t to = i < scan.tokens.size() ? scan.tokens[i].start : out.size();
    for (size_t k = from; k + 1 < to; ++k) {
      if (out[k] != '/' || out[k + 1] != '*') {
        if (out[k] == '/' && out[k + 1] == '/') k = std::min(to, out.find('\n', k));
        continue;
      }
      size_t end = out.find("*/", k + 2);
      end = end == std::string::npos || end + 2 > to ? to : end + 2;
      if (out.find('\n', k) < end) {
        for (size_t m = k; m < end; ++m) {
          if (out[m] != '\n') out[m] = ' ';
        }
      }
      k = end - 1;
    }
    if (i < scan.tokens.size()) from = scan.tokens[i].end;
  }
  return out;
}

}  // namespace

Status CheckGo(std::string_view path, std::string_view content) {
  Checker c(content);
  if (content.size() > UINT32_MAX) {
    c.AddAt(0, "file too large");
  } else {
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    ts_parser_set_language(parser.get(), tree_sitter_go());
    std::string text = ForGrammar(content, goscan::Tokenize(content));
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
    if (!tree) {
      c.AddAt(0, "source could not be parsed");
    } else {
      c.Run(ts_tree_root_node(tree.get()));
    }
  }
  GoSyntaxErrors out{std::string(path), c.Take()};
  if (out.Errors.empty()) return Ok();
  std::string text = out.Line(0);
  if (out.Errors.size() > 1) text += " (and " + std::to_string(out.Errors.size() - 1) + " more errors)";
  return Fail(Error::Typed(std::move(out), std::move(text)));
}

}  // namespace zek::writegate
