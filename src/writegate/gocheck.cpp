// The Go syntax check: the Go grammar's generated tree-sitter parser, plus
// the tests on the tree for what that grammar lets through and Go's own
// parser refuses.
#include <tree_sitter/api.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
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

class Checker {
 public:
  explicit Checker(std::string_view src) : src_(src) {}

  void Add(TSPoint p, std::string msg) {
    errs_.push_back(GoSyntaxError{static_cast<int>(p.row) + 1, static_cast<int>(p.column) + 1, std::move(msg)});
  }

  std::string_view Text(TSNode n) const {
    uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
    return src_.substr(a, b - a);
  }

  // The file's frame: one package clause first, then imports, then
  // declarations; the grammar lets statements and further package clauses
  // stand anywhere at the top.
  void TopLevel(TSNode root) {
    bool seen_package = false, seen_decl = false;
    uint32_t n = ts_node_named_child_count(root);
    for (uint32_t i = 0; i < n; ++i) {
      TSNode c = ts_node_named_child(root, i);
      std::string_view type = ts_node_type(c);
      if (type == "comment" || IsError(c)) continue;
      if (!seen_package) {
        seen_package = true;
        if (type != "package_clause") {
          Add(ts_node_start_point(c), "expected 'package', found " + FirstWord(c));
          continue;
        }
        TSNode name = ts_node_named_child(c, 0);
        if (Text(name) == "_") Add(ts_node_start_point(name), "invalid package name _");
        continue;
      }
      if (type == "import_declaration") {
        if (seen_decl) Add(ts_node_start_point(c), "expected declaration, found 'import'");
        continue;
      }
      seen_decl = true;
      if (type == "function_declaration" || type == "method_declaration" || type == "const_declaration" ||
          type == "var_declaration" || type == "type_declaration") {
        continue;
      }
      Add(ts_node_start_point(c), "expected declaration, found " + FirstWord(c));
    }
    if (!seen_package) Add(ts_node_end_point(root), "expected 'package', found 'EOF'");
  }

  void Run(TSNode root) {
    TopLevel(root);
    // Iterative walk over the whole tree.
    TSTreeCursor cur = ts_tree_cursor_new(root);
    for (;;) {
      TSNode n = ts_tree_cursor_current_node(&cur);
      if (ts_node_is_missing(n)) {
        Add(ts_node_start_point(n), "expected " + Quote(ts_node_type(n)));
      } else if (IsError(n)) {
        Add(ts_node_start_point(n), "syntax error near " + Quote(FirstWord(n)));
      }
      if (ts_node_has_error(n) && !IsError(n) && ts_tree_cursor_goto_first_child(&cur)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&cur)) {
        if (!ts_tree_cursor_goto_parent(&cur)) {
          ts_tree_cursor_delete(&cur);
          return;
        }
      }
    }
  }

  std::vector<GoSyntaxError> Take() {
    std::sort(errs_.begin(), errs_.end(), [](const GoSyntaxError& a, const GoSyntaxError& b) {
      return a.Line != b.Line ? a.Line < b.Line : a.Column < b.Column;
    });
    // One error per line, as Go's own tools report them.
    std::vector<GoSyntaxError> out;
    for (auto& e : errs_) {
      if (!out.empty() && out.back().Line == e.Line) continue;
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::string FirstWord(TSNode n) const {
    std::string_view t = Text(n);
    size_t end = t.find_first_of(" \t\r\n");
    return std::string(t.substr(0, std::min<size_t>(end, 32)));
  }

  std::string_view src_;
  std::vector<GoSyntaxError> errs_;
};

}  // namespace

std::string GoSyntaxErrors::Line(size_t i) const {
  const GoSyntaxError& e = Errors[i];
  return Path + ":" + std::to_string(e.Line) + ":" + std::to_string(e.Column) + ": " + e.Message;
}

Status CheckGo(std::string_view path, std::string_view content) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  ts_parser_set_language(parser.get(), tree_sitter_go());
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, content.data(), static_cast<uint32_t>(content.size())));
  Checker c(content);
  if (!tree) {
    c.Add(TSPoint{0, 0}, "source could not be parsed");
  } else {
    c.Run(ts_tree_root_node(tree.get()));
  }
  GoSyntaxErrors out{std::string(path), c.Take()};
  if (out.Errors.empty()) return Ok();
  std::string text = out.Line(0);
  if (out.Errors.size() > 1) text += " (and " + std::to_string(out.Errors.size() - 1) + " more errors)";
  return Fail(Error::Typed(std::move(out), std::move(text)));
}

}  // namespace zek::writegate
