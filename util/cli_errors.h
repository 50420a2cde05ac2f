// A refused command line in the one error style of h7load, h7emu and h7sim: "PROGRAM: what was
// wrong" and "  try: what to do" on standard error, and exit status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

namespace util {

inline constexpr int bad_arguments_exit = 2;

// Writes the two lines for `what` and returns the exit status of bad arguments.
inline int refuse_arguments(const std::string& program, const std::string& what,
                            const std::string& hint) {
  std::cerr << program << ": " << what << "\n  try: " << hint << "\n";
  return bad_arguments_exit;
}

// Ends a parse of `app` that threw `e`: help and version are printed as CLI11 does, anything else
// is refused in the tools' style with `program --help` as the advice.
inline int end_parse(const CLI::App& app, const CLI::ParseError& e, const std::string& program) {
  if (e.get_exit_code() == 0) return app.exit(e);
  return refuse_arguments(program, e.what(), "'" + program + " --help' lists the options");
}

}  // namespace util
