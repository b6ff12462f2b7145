/*
 * Builds the generated documentation blocks (the option table, the exit codes and the --simulate
 * keys) in Markdown or roff from the program's own tables, and splices them into a document
 * between marker lines. DocBlock picks a builder by name. Each builder writes one row per table
 * entry, through MarkdownCell and MarkdownNames for Markdown or through AppendRoff, RoffText,
 * RoffValue and RoffNames for roff. ReplaceDocBlocks copies the text line by line and, after each
 * begin marker, drops everything up to the matching end marker and puts the fresh block in its
 * place.
 */
#include "cli/DocTables.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/ExitCodes.h"
#include "cli/SimulatedBackend.h"
#include "text/Texts.h"

namespace korbex::cli {
namespace {

// Roff text lines: short enough for any terminal and for lint (under 80 bytes).
constexpr std::size_t kRoffColumns = 72;

// --- Markdown ----------------------------------------------------------------------

std::string MarkdownCell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A bare '|' would split the table row, so it gets a backslash: "a|b" becomes "a\|b".
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// "`-y`, `--yes`", "`--device PATH`", "`--wait[=SECONDS]`".
std::string MarkdownNames(std::string_view names, const char* value) {
  std::string out;
  // at runs up to names.size() inclusive and comma is clamped to the size, so the last name, which
  // has no comma after it, is still taken. "-y,--yes" with no value gives "`-y`, `--yes`".
  for (std::size_t at = 0, comma; at <= names.size(); at = comma + 1) {
    comma = std::min(names.find(',', at), names.size());
    const bool last = comma == names.size();
    if (!out.empty()) out += ", ";
    out += '`';
    out += names.substr(at, comma - at);
    if (last && value) {
      // The value goes only with the last name. A bracketed form is glued on, as in
      // "--wait[=SECONDS]"; any other form gets a space, as in "--device PATH".
      if (value[0] != '[') out += ' ';
      out += value;
    }
    out += '`';
  }
  // Escaped as a whole, so a '|' in a name or in the value form is caught too.
  return MarkdownCell(out);
}

// --- roff ----------------------------------------------------------------------------

// A character as roff reads it: hyphens as the minus sign options are made of (and
// copied from), backslashes escaped, anything past ASCII by its code point.
void AppendRoff(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == '-') {
        out += "\\-";
      } else if (b == '\\') {
        out += "\\e";
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // The UTF-8 lead byte gives the length, and 0x7F >> length keeps its payload bits. For "é" (C3
    // A9), the length is 2, so c starts at 0x03, then becomes 0x03 << 6 | 0x29 = 0xE9, written as
    // "\[u00E9]".
    const std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    char32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) c = c << 6 | (text[i + k] & 0x3F);
    char code[16];
    std::snprintf(code, sizeof code, "\\[u%04X]", static_cast<unsigned>(c));
    out += code;
    i += length;
  }
}

// Text in roff: `word` in bold, one sentence per line (as roff wants), wrapped.
std::string RoffText(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // A sentence ends at ". " and keeps its period; the spaces after it are skipped before the
    // next one starts.
    std::size_t end = text.find(". ", start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view sentence = text.substr(start, end - start);
    std::string roff;
    bool bold = false;
    for (std::size_t i = 0; i < sentence.size(); ++i) {
      // Backticks toggle between bold and roman. The run up to the next backtick is escaped as one
      // piece.
      if (sentence[i] == '`') {
        roff += bold ? "\\fR" : "\\fB";
        bold = !bold;
      } else {
        const std::size_t first = i;
        while (i + 1 < sentence.size() && sentence[i + 1] != '`') ++i;
        AppendRoff(roff, sentence.substr(first, i - first + 1));
      }
    }
    // Wrapped once escaped: the lines' bytes are what must stay under 80.
    for (std::string line : WrapWords(roff, kRoffColumns)) {
      // A line that starts with a dot or a quote would be read as a request.
      if (line[0] == '.' || line[0] == '\'') line.insert(0, "\\&");
      out += line + "\n";
    }
    start = end;
    while (start < text.size() && text[start] == ' ') ++start;
  }
  return out;
}

// A value form in roff: names in italics, '=' in bold, the rest as it is.
std::string RoffValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    // Runs of letters, digits and '_' are italic. "[=SECONDS]" gives "[", a bold "=", an italic
    // "SECONDS", then "]".
    const auto isName = [&](std::size_t k) {
      return k < value.size() && (std::isalnum(static_cast<unsigned char>(value[k])) || value[k] == '_');
    };
    if (isName(i)) {
      std::size_t end = i;
      while (isName(end)) ++end;
      out += "\\fI" + std::string(value.substr(i, end - i)) + "\\fR";
      i = end;
    } else if (value[i] == '=') {
      out += "\\fB=\\fR";
      ++i;
    } else {
      AppendRoff(out, value.substr(i, 1));
      ++i;
    }
  }
  return out;
}

std::string RoffNames(std::string_view names, const char* value) {
  std::string out;
  // Unlike MarkdownNames, each name is bold and the value form is added once, after the whole
  // list.
  for (std::size_t at = 0, comma; at <= names.size(); at = comma + 1) {
    comma = std::min(names.find(',', at), names.size());
    if (!out.empty()) out += ", ";
    out += "\\fB";
    AppendRoff(out, names.substr(at, comma - at));
    out += "\\fR";
  }
  if (value) {
    if (value[0] != '[') out += ' ';
    out += RoffValue(value);
  }
  return out;
}

// The option's text for the docs, with the commands it belongs to.
std::string OptionDoc(const OptionSpec& o) {
  std::string text = o.doc.empty() ? o.help : o.doc;
  // With CommandNames giving "verify and flash", the text ends in " With verify and flash only."
  if (o.commands != 0) text += " With " + CommandNames(o.commands) + " only.";
  return text;
}

std::string SimulateKeyNames() {
  std::string names;
  // The keys in backticks, separated by commas, for the --simulate row.
  for (const auto& k : SimulateKeyDocs()) names += (names.empty() ? "`" : ", `") + k.key + "`";
  return names;
}

// A sentence: the first letter capital, a period at the end.
std::string Sentence(std::string text) {
  // Used only for roff rows; the Markdown tables keep their descriptions as they are.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

std::string Options(DocFormat format) {
  std::string out = format == DocFormat::Markdown ? "| Option | Meaning |\n|---|---|\n" : "";
  const auto row = [&](std::string_view names, const char* value, const std::string& text) {
    if (format == DocFormat::Markdown) {
      out += "| " + MarkdownNames(names, value) + " | " + MarkdownCell(text) + " |\n";
    } else {
      out += ".TP\n" + RoffNames(names, value) + "\n" + RoffText(text);
    }
  };
  for (const OptionSpec& o : OptionTable()) {
    std::string text = OptionDoc(o);
    if (std::string_view(o.names) == "--simulate") text += " Keys: " + SimulateKeyNames() + ".";
    row(o.names, o.value, text);
  }
  // Answered options take no value, so they are written as flags, with their doc text.
  for (const AnsweredOption& o : AnsweredOptions()) row(o.names, nullptr, o.doc);
  return out;
}

std::string ExitCodeTable(DocFormat format) {
  std::string out = format == DocFormat::Markdown ? "| Code | Name | When |\n|---|---|---|\n" : "";
  for (const auto& e : kExitCodes) {
    const std::string code = std::to_string(static_cast<int>(e.code));
    if (format == DocFormat::Markdown) {
      out += "| " + code + " | `" + e.name + "` | " + MarkdownCell(e.description) + " |\n";
    } else {
      std::string name;
      AppendRoff(name, e.name);
      // .BR alternates bold and roman, so the code is bold and the quoted " (name)" is roman, with
      // its leading space kept.
      out += ".TP\n.BR " + code + " \" (" + name + ")\"\n" + RoffText(Sentence(e.description));
    }
  }
  return out;
}

std::string SimulateKeyTable(DocFormat format) {
  std::string out = format == DocFormat::Markdown ? "| Key | Meaning |\n|---|---|\n" : "";
  for (const auto& k : SimulateKeyDocs()) {
    const std::string item = k.key + "=" + k.value;
    if (format == DocFormat::Markdown) {
      out += "| `" + MarkdownCell(item) + "` | " + MarkdownCell(k.meaning) + " |\n";
    } else {
      out +=
          ".TP\n" + RoffNames(k.key, nullptr) + "\\fB=\\fR" + RoffValue(k.value) + "\n" + RoffText(Sentence(k.meaning));
    }
  }
  return out;
}

struct Markers {
  std::string begin, end;  // up to the block's name
};

Markers MarkersOf(DocFormat format) {
  if (format == DocFormat::Markdown) return {"<!-- begin generated: ", "<!-- end generated: "};
  return {".\\\" begin generated: ", ".\\\" end generated: "};
}

// The name in a marker line: what follows the prefix up to a blank or " -->".
std::string NameIn(std::string_view line, std::size_t prefix) {
  // The name stops at the first blank, so " -->" after a Markdown name is left out.
  std::size_t end = prefix;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  return std::string(line.substr(prefix, end - prefix));
}

}  // namespace

std::optional<std::string> DocBlock(std::string_view name, DocFormat format) {
  if (name == "options") return Options(format);
  if (name == "exit-codes") return ExitCodeTable(format);
  if (name == "simulate-keys") return SimulateKeyTable(format);
  return std::nullopt;
}

bool ReplaceDocBlocks(std::string_view text, DocFormat format, std::string& out, std::vector<std::string>& found,
                      std::string& why) {
  const Markers markers = MarkersOf(format);
  // Both outputs are cleared first; on a false return, out holds only the text copied so far.
  out.clear();
  found.clear();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    out += line;
    at = end;
    // Only lines that start with the begin prefix open a block; every other line is copied as it
    // is.
    if (line.rfind(markers.begin, 0) != 0) continue;
    const std::string name = NameIn(line, markers.begin.size());
    const auto block = DocBlock(name, format);
    if (!block) {
      why = "a generated block of an unknown name: " + name;
      return false;
    }
    // The end marker must name the same block and must start a line, so the same words inside some
    // other line are not taken for it.
    const std::size_t close = text.find(markers.end + name, at);
    if (close == std::string_view::npos || (close > 0 && text[close - 1] != '\n')) {
      why = "the generated block " + name + " has no end marker";
      return false;
    }
    out += *block;
    found.push_back(name);
    // Continuing from the end marker drops the old block's lines. The end marker itself is copied
    // on the next pass, and a later begin marker is handled in turn.
    at = close;
  }
  return true;
}

}  // namespace korbex::cli
