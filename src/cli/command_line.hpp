#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mandelbrot {

/// What a command line asks for once read.
enum class CommandAction { Run, Help, Version, UsageError };

/// One row of a program's option table: its long name ("--width"), its
/// letter (0 for none), the name of its value in the help ("N"; empty for a
/// flag), its help (lines joined by '\n'), and either the reader that takes
/// a value into Options and returns why it refused it (empty when it did
/// not), or, for a flag, the action it stands for, or the switch it turns
/// on (when set is not null, the reading goes on).
template <typename Options>
struct OptionRow {
  std::string_view name;
  char letter = 0;
  std::string_view valueName;
  std::string help;
  std::string (*read)(std::string_view name, std::string_view value,
                      Options& options) = nullptr;
  CommandAction flag = CommandAction::Run;
  bool Options::*set = nullptr;
};

/// The outcome of reading a command line: the action, for a usage error
/// the one-line reason, and the long names of the options given, in order.
struct CommandLine {
  CommandAction action = CommandAction::Run;
  std::string error;
  std::vector<std::string_view> given;
};

/// The program's own rows followed by the two every program has: -h,
/// --help and -V, --version.
template <typename Options>
std::vector<OptionRow<Options>> withHelpAndVersion(
    std::vector<OptionRow<Options>> rows) {
  rows.push_back({"--help", 'h', "", "print this help and exit", nullptr,
                  CommandAction::Help});
  rows.push_back({"--version", 'V', "", "print the version and exit", nullptr,
                  CommandAction::Version});
  return rows;
}

/// The shape of an option, all the reading of a command line needs.
struct OptionShape {
  std::string_view name;
  char letter = 0;
  bool takesValue = false;
};

/// One argument taken apart: the index of its option in the shapes, and its
/// value when written with it (--zoom=2, -z2); or the reason it is none.
struct SplitArgument {
  std::size_t option = 0;
  std::optional<std::string_view> value;
  std::string error;
};

/// Takes argument apart against the shapes: "--name", "--name=value",
/// "-l" or "-lvalue".
SplitArgument splitArgument(std::string_view argument,
                            std::span<const OptionShape> shapes);

/// The report of an argument that is no option.
std::string unexpected(std::string_view argument);

/// Whether arguments[next] can be the value of the option before it: it
/// exists and does not start with "--" ("--output --width" is far more
/// likely a forgotten value than a file named "--width"; one dash may start
/// a value: -z -150, -o -).
bool isValue(std::span<const char* const> arguments, std::size_t next);

/// Reads the arguments that follow the program name into options, row by
/// row: a flag ends the reading where it stands (a switch does not), "--"
/// ends the options, and the first refused argument or value ends it with a
/// usage error. The last of a repeated option wins.
template <typename Options>
CommandLine readCommandLine(std::span<const char* const> arguments,
                            std::span<const OptionRow<Options>> rows,
                            Options& options) {
  std::vector<OptionShape> shapes;
  for (const auto& row : rows) {
    shapes.push_back({row.name, row.letter, row.read != nullptr});
  }
  CommandLine line;
  const auto refuse = [&line](std::string error) {
    line.action = CommandAction::UsageError;
    line.error = std::move(error);
    return line;
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--" && !optionsEnded) {
      optionsEnded = true;
      continue;
    }
    SplitArgument split = optionsEnded
                              ? SplitArgument{0, {}, unexpected(argument)}
                              : splitArgument(argument, shapes);
    if (!split.error.empty()) return refuse(std::move(split.error));
    const auto& row = rows[split.option];
    if (row.read == nullptr && row.set != nullptr) {
      options.*row.set = true;
      line.given.push_back(row.name);
      continue;
    }
    if (row.read == nullptr) {
      line.action = row.flag;
      return line;
    }
    if (!split.value) {
      if (!isValue(arguments, i + 1)) {
        return refuse(std::string(row.name) + " needs a value");
      }
      split.value = arguments[++i];
    }
    if (std::string error = row.read(row.name, *split.value, options);
        !error.empty()) {
      return refuse(std::move(error));
    }
    line.given.push_back(row.name);
  }
  return line;
}

/// One row of an option table as help (see optionHelp).
std::string optionHelpLine(std::string_view name, char letter,
                           std::string_view valueName, std::string_view help);

/// The option table as help: each row's names and value at the left, its
/// help lines in a column at the right.
template <typename Options>
std::string optionHelp(std::span<const OptionRow<Options>> rows) {
  std::string text;
  for (const auto& row : rows) {
    text += optionHelpLine(row.name, row.letter, row.valueName, row.help);
  }
  return text;
}

/// An integer value in low..high, into value; or why it is not one, in the
/// words of the option's name: not an integer, not within 64 bits, out of
/// range. Blanks around it are ignored; an exponent is taken when the
/// number it writes is an integer (1e6, 2.5e3), read exactly in decimal.
std::string readInteger(std::string_view name, std::string_view text,
                        std::int64_t low, std::int64_t high,
                        std::int64_t& value);

/// How reading a number ended.
enum class NumberStatus { Ok, NotANumber, TooLarge };

/// The integer of the whole text (blanks around it aside), as readInteger
/// reads it, without a range.
NumberStatus integerOf(std::string_view text, std::int64_t& value);

/// The double strtod reads from the whole text (blanks around it aside);
/// an overflow to infinity is TooLarge, an underflow gives the nearest
/// double.
NumberStatus doubleOf(std::string_view text, double& value);

/// A double, into value; or why it is not one, in the words of the option's
/// name.
std::string readDouble(std::string_view name, std::string_view text,
                       double& value);

/// The index of the choice the text names, in any case, into index; or why
/// it names none, listing them ("--coloring: 'x' is not a coloring
/// (classic, cyclic or smooth)").
std::string readChoice(std::string_view name, std::string_view text,
                       std::string_view what,
                       std::span<const std::string_view> choices,
                       std::size_t& index);

/// The text with ASCII capitals made small.
std::string lowercase(std::string_view text);

/// The text without the blanks around it.
std::string_view trimmed(std::string_view text);

/// The text between single quotes, with control characters and bytes that
/// are not UTF-8 written as escapes (\n, \t, \xHH), so that a report that
/// shows it stays on one line; beyond limit bytes it is cut, with "...".
std::string inQuotes(std::string_view text,
                     std::size_t limit = std::string_view::npos);

/// The hardware threads, at least 1 and at most most.
std::int64_t hardwareThreads(std::int64_t most);

/// Writes text to standard error as far as it can, straight to the
/// descriptor: for a person watching (progress, reports), so a failed write
/// is no reason to stop, and nothing is said of it.
void writeStandardError(std::string_view text);

/// Writes text to standard output and flushes it; the reason it could not
/// ("cannot write to standard output: Broken pipe"), or empty.
std::string writeStandardOutput(std::string_view text);

}  // namespace mandelbrot
