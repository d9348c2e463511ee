// The Go syntax check: the Go grammar's generated tree-sitter parser, Go's
// own lexer (goscan), and tests on the tree for what the grammar lets
// through and Go's parser refuses: semicolons that Go inserts at line ends,
// keywords read as names, the file's frame, import paths, parameter lists
// and the statements and headers Go restricts.
#include <tree_sitter/api.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cleanup.h"
#include "base/format.h"
#include "base/text.h"
#include "writegate/goscan.h"
#include "writegate/internal.h"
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

// Nodes whose header Go ends at the first "{" that is not enclosed, and
// what stands around a composite literal so that Go reads it whole.
bool EnclosesLiteral(std::string_view type) {
  return IsOneOf(type, {"parenthesized_expression", "argument_list", "literal_value", "index_expression",
                        "slice_expression", "func_literal", "block", "type_arguments"});
}
bool HasHeader(std::string_view type) {
  return IsOneOf(type, {"if_statement", "for_statement", "for_clause", "range_clause", "expression_switch_statement",
                        "type_switch_statement"});
}
// The parts of such a statement after its header: its body, its cases or its
// else.
bool AfterHeader(std::string_view type) {
  return IsOneOf(type, {"block", "if_statement", "expression_case", "default_case", "type_case", "comment"});
}

bool Opens(std::string_view w) { return w == "(" || w == "[" || w == "{"; }
bool Closes(std::string_view w) { return w == ")" || w == "]" || w == "}"; }

// A token as the tree has it, with the lowest node it shares with the token
// before it and that node's child which holds the token.
struct TreeToken {
  TSNode node;
  TSNode lca;
  TSNode item;
  const char* parent;  // the type of the node's parent
  bool in_parameters;  // inside a parameter list
};

// A node on the path from the root to the node the walk is at, with what the
// tests on single nodes need from around it: every lookup stays within what
// the walk has passed, so the check's work grows with the file's size and no
// faster.
struct Frame {
  TSNode node;
  TSNode prev_named;    // the named sibling before it that is no comment (null when none)
  bool bare_in_header;  // a composite literal of a named type here stands bare in a statement header
};

class Checker {
 public:
  Checker(std::string_view src, uint64_t& steps) : src_(src), steps_(steps) {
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

  // The lexer's errors.
  void Lexical(const goscan::Scan& scan) {
    for (const auto& e : scan.errors) AddAt(e.offset, e.message, 0);
  }

  void Run(TSNode root, const goscan::Scan& scan) {
    scan_ = &scan;
    Lexical(scan);
    MatchBrackets(scan);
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
    // The word is cut at 32 bytes: no more of the node is looked at.
    std::string_view t = Text(n).substr(0, 40);
    size_t end = t.find_first_of(" \t\r\n(){}[];,.");
    if (end == 0) end = 1;
    std::string word(text::CutBytes(t.substr(0, end), 32));
    return "'" + word + "'";
  }

  // Calls fn with each child of n, anonymous ones too, until it returns
  // false. (Reaching a child by its index walks the children before it.)
  template <typename Fn>
  void EachChild(TSNode n, Fn fn) {
    TSTreeCursor c = ts_tree_cursor_new(n);
    for (bool more = ts_tree_cursor_goto_first_child(&c); more; more = ts_tree_cursor_goto_next_sibling(&c)) {
      ++steps_;
      if (!fn(ts_tree_cursor_current_node(&c))) break;
    }
    ts_tree_cursor_delete(&c);
  }
  template <typename Fn>
  void EachNamedChild(TSNode n, Fn fn) {
    EachChild(n, [&](TSNode c) { return !ts_node_is_named(c) || fn(c); });
  }

  // A child by its field name (a look through the node's children).
  TSNode Field(TSNode n, std::string_view name) {
    steps_ += ts_node_child_count(n) + 1;
    return ts_node_child_by_field_name(n, name.data(), static_cast<uint32_t>(name.size()));
  }

  // Whether a composite literal of a named type in the frame's place stands
  // bare in a statement header: the lowest enclosing node that encloses it
  // in brackets or has a header decides.
  static bool BareInHeader(const std::vector<Frame>& stack) {
    if (stack.size() < 2) return false;
    const Frame &self = stack.back(), &parent = stack[stack.size() - 2];
    std::string_view type = Type(parent.node);
    if (EnclosesLiteral(type)) return false;
    if (HasHeader(type)) return !AfterHeader(Type(self.node));
    return parent.bare_in_header;
  }

  // One iterative pass over the tree: tree-sitter's own errors, the tests
  // on single nodes, and the tokens in order with their common ancestors.
  void Walk(TSNode root) {
    std::vector<Frame> stack{Frame{root, TSNode{}, false}};
    TSTreeCursor cur = ts_tree_cursor_new(root);
    Cleanup free_cursor([&] { ts_tree_cursor_delete(&cur); });
    // The lowest common ancestor of the last token taken and the next: the
    // highest parent of the moves to a next sibling in between.
    TSNode pending_lca = root;
    size_t pending_depth = 0;    // where pending_lca stands in the stack
    bool token_before = true;    // no move since the last token (or the start)
    size_t parameter_lists = 0;  // open around the cursor
    for (;;) {
      ++steps_;
      TSNode n = stack.back().node;
      std::string_view type = Type(n);
      bool leaf = ts_node_child_count(n) == 0 || Atomic(type);
      if (ts_node_is_missing(n)) {
        AddAt(ts_node_start_byte(n),
              "expected " + std::string(type == "identifier" ? "name" : "'" + std::string(type) + "'"), 2);
      } else if (IsError(n)) {
        AddAt(ts_node_start_byte(n), "syntax error: unexpected " + Found(n), 2);
        leaf = true;
      } else {
        Node(n, type, stack);
      }
      if (leaf) {
        if (type != "comment" && ts_node_end_byte(n) > ts_node_start_byte(n) && !IsError(n)) {
          const char* parent = stack.size() >= 2 ? ts_node_type(stack[stack.size() - 2].node) : "";
          TSNode item = pending_depth + 1 < stack.size() ? stack[pending_depth + 1].node : n;
          tokens_.emplace(ts_node_start_byte(n), TreeToken{n, pending_lca, item, parent, parameter_lists > 0});
          token_before = true;
        }
      } else if (ts_tree_cursor_goto_first_child(&cur)) {
        if (type == "parameter_list") ++parameter_lists;
        stack.push_back(Frame{ts_tree_cursor_current_node(&cur), TSNode{}, false});
        stack.back().bare_in_header = BareInHeader(stack);
        continue;
      }
      for (;;) {
        ++steps_;
        if (ts_tree_cursor_goto_next_sibling(&cur)) {
          Frame& f = stack.back();
          if (ts_node_is_named(f.node) && Type(f.node) != "comment") f.prev_named = f.node;
          f.node = ts_tree_cursor_current_node(&cur);
          f.bare_in_header = BareInHeader(stack);
          size_t parent = stack.size() - 2;
          if (token_before || parent < pending_depth) {
            pending_depth = parent;
            pending_lca = stack[parent].node;
            token_before = false;
          }
          break;
        }
        if (!ts_tree_cursor_goto_parent(&cur)) return;
        stack.pop_back();
        if (Type(stack.back().node) == "parameter_list") --parameter_lists;
      }
    }
  }

  // The tests on single nodes.
  void Node(TSNode n, std::string_view type, const std::vector<Frame>& stack) {
    if (type == "import_spec") {
      ImportPath(Field(n, "path"));
    } else if (type == "parameter_list") {
      Parameters(n);
    } else if (type == "method_declaration" || type == "method_elem" || type == "method_spec") {
      TSNode tp = Field(n, "type_parameters");
      if (!ts_node_is_null(tp)) Add(tp, "method must have no type parameters");
    } else if (type == "go_statement" || type == "defer_statement") {
      TSNode x{};
      EachNamedChild(n, [&](TSNode c) {
        x = c;
        return false;
      });
      if (!ts_node_is_null(x) && Type(x) != "call_expression" && !IsError(x)) {
        AddAt(ts_node_end_byte(x),
              std::string("function must be invoked in ") + (type == "go_statement" ? "go" : "defer") + " statement");
      }
    } else if (type == "var_spec" || type == "const_spec") {
      ValueSpec(n, type, stack.back().prev_named);
    } else if (type == "short_var_declaration") {
      DefinedNames(Field(n, "left"));
    } else if (type == "range_clause" || type == "receive_statement") {
      TSNode left = Field(n, "left");
      if (type == "range_clause" && !ts_node_is_null(left) && Named(left) > 2) {
        Add(left, "expected at most 2 expressions");
      }
      if (Defines(n)) DefinedNames(left);
    } else if (type == "composite_literal") {
      CompositeLiteral(n, stack.back());
    } else if (type == "negated_type") {
      // "~T" stands only in a constraint or an interface's type element.
      std::string_view parent = stack.size() >= 2 ? Type(stack[stack.size() - 2].node) : std::string_view();
      if (!IsOneOf(parent, {"type_elem", "type_constraint"})) Add(n, "syntax error: unexpected ~");
    } else if (type == "type_switch_statement") {
      DefinedNames(Field(n, "alias"));
      // The guard is a primary expression followed by ".(type)".
      TSNode v = Field(n, "value");
      if (!ts_node_is_null(v) && IsOneOf(Type(v), {"unary_expression", "binary_expression"})) {
        Add(v, "syntax error: use of .(type) outside type switch");
      }
    } else if (type == "if_statement" || type == "for_clause" || type == "expression_switch_statement") {
      Header(n, type);
    }
  }

  // The names a ":=" defines: identifiers only.
  void DefinedNames(TSNode left) {
    if (ts_node_is_null(left)) return;
    EachNamedChild(left, [&](TSNode x) {
      if (!IsOneOf(Type(x), {"identifier", "comment", "iota", "nil", "true", "false"})) {
        Add(x, "expected identifier on left side of :=");
      }
      return true;
    });
  }

  // True when the node's own operator is ":=".
  bool Defines(TSNode n) {
    bool found = false;
    EachChild(n, [&](TSNode c) {
      found = !ts_node_is_named(c) && Type(c) == ":=";
      return !found;
    });
    return found;
  }

  uint32_t Named(TSNode n) {
    uint32_t count = 0;
    EachNamedChild(n, [&](TSNode c) {
      if (Type(c) != "comment") ++count;
      return true;
    });
    return count;
  }

  void ImportPath(TSNode lit) {
    if (ts_node_is_null(lit) || ts_node_has_error(lit)) return;
    auto unquoted = Unquote(Text(lit));
    if (!unquoted) return;  // the lexer reports it
    const std::string& path = *unquoted;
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
    const auto& toks = scan_->tokens;
    auto at = [&](uint32_t off) {
      return static_cast<size_t>(std::lower_bound(toks.begin(), toks.end(), off,
                                                  [](const goscan::Token& t, uint32_t o) { return t.start < o; }) -
                                 toks.begin());
    };
    const size_t first = at(ts_node_start_byte(n)), stop = at(ts_node_end_byte(n));
    if (first == toks.size() || Tok(toks[first]) != "(") return;
    enum Entry { kNamed, kLone, kType };
    std::vector<std::pair<Entry, size_t>> entries;
    // An entry is the tokens [from, to): what stands between two commas
    // outside brackets.
    auto classify = [&](size_t from, size_t to) {
      if (from >= to) return;
      Entry e = kType;
      if (toks[from].kind == goscan::Kind::kIdent) {
        const size_t size = to - from;
        if (size == 1) {
          e = kLone;
        } else {
          std::string_view second = Tok(toks[from + 1]);
          if (second == "[") {
            // "name []T" or "name [N]T" has a type after the brackets; a
            // generic type "T[A]" ends there.
            const size_t close = match_[from + 1];
            const size_t k = close < to ? close - from : size;
            e = (k + 1 < size || (size > 2 && Tok(toks[from + 2]) == "]")) ? kNamed : kType;
          } else if (second != ".") {
            e = kNamed;
          }
        }
      }
      entries.emplace_back(e, toks[from].start);
    };
    // Only the list's own tokens are visited: a bracketed group inside it
    // is passed over whole.
    size_t entry = first + 1, i = first + 1;
    while (i < stop) {
      ++steps_;
      std::string_view w = Tok(toks[i]);
      if (Closes(w)) break;
      if (w == ",") {
        if (entry == i) {
          AddAt(toks[i].start, "syntax error: unexpected comma, expected )");
          return;
        }
        classify(entry, i);
        entry = ++i;
      } else if (Opens(w)) {
        i = match_[i] < stop ? match_[i] + 1 : stop;
      } else {
        ++i;
      }
    }
    classify(entry, i);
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

  // For each opening bracket among the tokens, the index of the closing one
  // that ends its group (any kind closes any), else SIZE_MAX.
  void MatchBrackets(const goscan::Scan& scan) {
    match_.assign(scan.tokens.size(), SIZE_MAX);
    std::vector<size_t> open;
    for (size_t i = 0; i < scan.tokens.size(); ++i) {
      ++steps_;
      std::string_view w = Tok(scan.tokens[i]);
      if (Opens(w)) {
        open.push_back(i);
      } else if (Closes(w) && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
      }
    }
  }

  std::string_view Tok(const goscan::Token& t) const { return src_.substr(t.start, t.end - t.start); }

  // prev: the named sibling before this declaration that is not a comment.
  void ValueSpec(TSNode n, std::string_view type, TSNode prev) {
    bool has_type = !ts_node_is_null(Field(n, "type"));
    bool has_value = !ts_node_is_null(Field(n, "value"));
    if (type == "var_spec") {
      if (!has_type && !has_value) Add(n, "missing variable type or initialization");
      return;
    }
    if (has_value) return;
    // The first constant of a group needs a value, and so does any constant
    // with a type.
    if (has_type || ts_node_is_null(prev) || Type(prev) != "const_spec") Add(n, "missing constant value");
  }

  // Go reads "T{" in a statement header as the start of the block unless
  // the literal stands in parentheses or brackets.
  void CompositeLiteral(TSNode n, const Frame& f) {
    TSNode t = Field(n, "type");
    if (ts_node_is_null(t)) return;
    std::string_view tt = Type(t);
    if (!IsOneOf(tt, {"type_identifier", "identifier", "qualified_type", "generic_type"})) return;
    if (f.bare_in_header) {
      Add(n, "syntax error: cannot use composite literal of a named type here without parentheses");
    }
  }

  // Statement headers take an expression where Go wants one.
  void Header(TSNode n, std::string_view type) {
    TSNode c = Field(n, type == "expression_switch_statement" ? "value" : "condition");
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
    EachNamedChild(root, [&](TSNode c) {
      std::string_view type = Type(c);
      if (type == "comment" || IsError(c)) return true;
      if (!seen_package) {
        seen_package = true;
        if (type != "package_clause") Add(c, "expected 'package', found " + Found(c));
        return true;
      }
      if (type == "import_declaration") {
        if (seen_decl) Add(c, "expected declaration, found 'import'");
        return true;
      }
      seen_decl = true;
      if (!IsOneOf(type, {"function_declaration", "method_declaration", "const_declaration", "var_declaration",
                          "type_declaration"})) {
        Add(c, "expected declaration, found " + Found(c));
      }
      return true;
    });
    if (!seen_package) AddAt(src_.size(), "expected 'package', found 'EOF'");
  }

  // Go's tokens against the tree's: a keyword the grammar read as a name,
  // and a semicolon Go inserts at a line end where the tree runs on.
  void Tokens(const goscan::Scan& scan) {
    const auto& toks = scan.tokens;
    for (size_t i = 0; i < toks.size(); ++i) {
      ++steps_;
      const goscan::Token& t = toks[i];
      const std::string_view word = Tok(t);
      auto it = tokens_.find(t.start);
      // The grammar splits what Go reads as one token ("--" as two minus
      // signs, "&&" as two address operators, "<-" as "<" and "-").
      if (it != tokens_.end() && ts_node_end_byte(it->second.node) < t.end) {
        AddAt(t.start, "syntax error: unexpected " + std::string(word));
      }
      // (The grammar's reading of a parameter list can take a type's keyword
      // for a name; parameter lists are tested on Go's tokens below.)
      if (t.kind == goscan::Kind::kKeyword && it != tokens_.end() &&
          !(it->second.in_parameters && Type(it->second.node) == "identifier" &&
            IsOneOf(word, {"map", "chan", "func", "struct", "interface"})) &&
          IsOneOf(Type(it->second.node),
                  {"identifier", "type_identifier", "field_identifier", "package_identifier", "label_name"})) {
        AddAt(t.start, "syntax error: unexpected keyword " + std::string(word));
      }
      // Type keywords and what must follow them.
      if (t.kind == goscan::Kind::kKeyword) {
        std::string_view after = i + 1 < toks.size() ? Tok(toks[i + 1]) : std::string_view();
        std::string_view want = word == "struct" || word == "interface" ? "{" : word == "map" ? "[" : "";
        if (!want.empty() && after != want) {
          AddAt(t.start, "syntax error: unexpected " + std::string(word) + ", expected " + std::string(want));
        }
        if (word == "func" && after != "(" && (i + 1 >= toks.size() || toks[i + 1].kind != goscan::Kind::kIdent)) {
          AddAt(t.start, "syntax error: unexpected func, expected name or (");
        }
      }
      // "..." after an argument ends the list.
      if (word == "..." && it != tokens_.end() && std::string_view(it->second.parent) == "variadic_argument") {
        std::string_view after = i + 1 < toks.size() ? Tok(toks[i + 1]) : std::string_view();
        std::string_view then = i + 2 < toks.size() ? Tok(toks[i + 2]) : std::string_view();
        if (after != ")" && !(after == "," && then == ")")) {
          AddAt(t.start, "syntax error: can only use ... with final argument in list");
        }
      }
      // A case clause starts a statement: the one before it must have ended.
      if (t.kind == goscan::Kind::kKeyword && (word == "case" || word == "default") && i > 0 && it != tokens_.end() &&
          IsOneOf(it->second.parent, {"expression_case", "default_case", "type_case", "communication_case"})) {
        const goscan::Token& before = toks[i - 1];
        if (!before.auto_semi && !IsOneOf(Tok(before), {"{", ":", ";"})) {
          AddAt(t.start, "syntax error: unexpected " + std::string(word) + " at end of statement");
        }
      }
      if (i + 1 < toks.size() && !t.auto_semi) Unseparated(t, toks[i + 1]);
      if (!t.auto_semi || i + 1 >= toks.size()) continue;
      auto next = tokens_.find(toks[i + 1].start);
      if (next == tokens_.end() || ts_node_end_byte(next->second.node) != toks[i + 1].end) continue;
      auto prev = tokens_.find(t.start);
      if (prev == tokens_.end() || ts_node_end_byte(prev->second.node) != t.end) continue;
      std::string_view lca = Type(next->second.lca);
      // A type switch's header may hold a semicolon, but not before its
      // guard's ".(type)".
      if (lca == "type_switch_statement" && Tok(toks[i + 1]) == ".") {
        AddAt(t.semi, "syntax error: unexpected newline");
        continue;
      }
      // Nor may a case's list run on to its colon over a line end.
      if (IsOneOf(lca, {"expression_case", "type_case", "communication_case", "default_case"}) &&
          toks[i + 1].start <= CaseColon(next->second.lca)) {
        AddAt(t.semi, "syntax error: unexpected newline, expected :");
        continue;
      }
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

  // Where a case clause's colon stands (the end of the clause without one).
  uint32_t CaseColon(TSNode c) {
    auto [it, fresh] = case_colons_.try_emplace(c.id, ts_node_end_byte(c));
    if (fresh) {
      EachChild(c, [&](TSNode k) {
        if (ts_node_is_named(k) || Type(k) != ":") return true;
        it->second = ts_node_start_byte(k);
        return false;
      });
    }
    return it->second;
  }

  // Two tokens without a semicolon between them (neither written nor
  // inserted at a line end) that the grammar read as two items of a list
  // Go separates with semicolons: two statements, specs or fields.
  void Unseparated(const goscan::Token& a, const goscan::Token& b) {
    auto ta = tokens_.find(a.start), tb = tokens_.find(b.start);
    if (ta == tokens_.end() || tb == tokens_.end()) return;
    if (ts_node_end_byte(ta->second.node) != a.end || ts_node_end_byte(tb->second.node) != b.end) return;
    if (!IsOneOf(Type(tb->second.lca),
                 {"source_file", "block", "statement_list", "const_declaration", "var_spec_list", "import_spec_list",
                  "type_declaration", "field_declaration_list", "interface_type", "expression_case", "default_case",
                  "type_case", "communication_case"})) {
      return;
    }
    // After an opening, a case's colon or a keyword that heads the list.
    if (IsOneOf(Tok(a), {"{", "(", ":", ";", "case", "const", "var", "type", "import", "interface", "struct"})) return;
    // b must begin an item of the list.
    TSNode item = tb->second.item;
    if (ts_node_is_null(item) || ts_node_start_byte(item) != b.start) return;
    std::string_view type = Type(item);
    if (!type.ends_with("_statement") && !type.ends_with("_declaration") && !type.ends_with("_spec") &&
        !IsOneOf(type, {"block", "type_alias", "field_declaration", "method_elem", "type_elem"})) {
      return;
    }
    AddAt(b.start, "syntax error: unexpected " + std::string(Tok(b)) + " at end of statement");
  }

  std::string_view src_;
  std::vector<size_t> line_starts_;
  std::vector<GoSyntaxError> errs_;
  std::vector<int> ranks_;
  std::unordered_map<uint32_t, TreeToken> tokens_;
  std::vector<size_t> match_;                              // see MatchBrackets
  std::unordered_map<const void*, uint32_t> case_colons_;  // see CaseColon
  const goscan::Scan* scan_ = nullptr;
  uint64_t& steps_;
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
// Each search stays within the space between two tokens.
std::string ForGrammar(std::string_view src, const goscan::Scan& scan, uint64_t& steps) {
  std::string out(src);
  const auto find = [&](char c, size_t from, size_t to) {
    size_t at = std::find(out.begin() + from, out.begin() + to, c) - out.begin();
    steps += at - from;
    return at;
  };
  size_t from = 0;
  for (size_t i = 0; i <= scan.tokens.size(); ++i) {
    size_t to = i < scan.tokens.size() ? scan.tokens[i].start : out.size();
    for (size_t k = from; k + 1 < to; ++k) {
      ++steps;
      if (out[k] != '/' || out[k + 1] != '*') {
        if (out[k] == '/' && out[k + 1] == '/') k = find('\n', k, to);
        continue;
      }
      size_t end = std::string_view(out).substr(0, to).find("*/", k + 2);
      end = end == std::string::npos ? to : end + 2;
      steps += end - k;
      if (find('\n', k, end) < end) {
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

// Nesting deeper than this is refused before the grammar's parser sees it
// (Go's own parser stops at 100,000 levels): its error recovery grows with
// the square of the depth.
constexpr size_t kMaxNesting = 10000;
// What the grammar's parser may take on one file; only pathological input
// comes near it (a large file takes well under a second).
constexpr uint64_t kParseBudgetMicros = 10'000'000;

bool PrefixOperator(std::string_view t) {
  return t == "+" || t == "-" || t == "!" || t == "^" || t == "*" || t == "&" || t == "<-" || t == "~";
}

// Where the nesting first passes kMaxNesting: the brackets still open plus
// the prefix operators in a row before a token.
std::optional<size_t> TooDeep(std::string_view src, const goscan::Scan& scan) {
  size_t open = 0, prefix = 0;
  for (const auto& t : scan.tokens) {
    std::string_view w = src.substr(t.start, t.end - t.start);
    prefix = t.kind == goscan::Kind::kOp && PrefixOperator(w) ? prefix + 1 : 0;
    if (w == "(" || w == "[" || w == "{") {
      ++open;
    } else if ((w == ")" || w == "]" || w == "}") && open > 0) {
      --open;
    }
    if (open + prefix > kMaxNesting) return t.start;
  }
  return std::nullopt;
}

}  // namespace

Status CheckGo(std::string_view path, std::string_view content) {
  uint64_t steps = 0;
  return CheckGoCounted(path, content, steps);
}

Status CheckGoCounted(std::string_view path, std::string_view content, uint64_t& steps) {
  Checker c(content, steps);
  if (content.size() > UINT32_MAX) {
    c.AddAt(0, "file too large");
  } else if (goscan::Scan scan = goscan::Tokenize(content); auto deep = TooDeep(content, scan)) {
    c.Lexical(scan);
    c.AddAt(*deep, "exceeded max nesting depth");
  } else {
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    ts_parser_set_language(parser.get(), tree_sitter_go());
    ts_parser_set_timeout_micros(parser.get(), kParseBudgetMicros);
    std::string text = ForGrammar(content, scan, steps);
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
    if (!tree) {
      c.AddAt(0, "source could not be parsed within 10s");
    } else {
      c.Run(ts_tree_root_node(tree.get()), scan);
    }
  }
  GoSyntaxErrors out{std::string(path), c.Take()};
  if (out.Errors.empty()) return Ok();
  std::string text = out.Line(0);
  if (out.Errors.size() > 1) text += " (and " + std::to_string(out.Errors.size() - 1) + " more errors)";
  return Fail(Error::Typed(std::move(out), std::move(text)));
}

}  // namespace zek::writegate
