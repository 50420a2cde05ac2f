#!/usr/bin/env python3
"""Writes the COMMANDS section of h7load's man page from each command's own --help, for help2man's
--include: make_man_commands.py H7LOAD OUT."""
import re
import subprocess
import sys

COMMAND = re.compile(r"^\s{2}([a-z]+)\s{2,}(.*)$")


def help_text(program, *args):
    done = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=30,
                          check=False)
    if done.returncode != 0:
        sys.exit(f"make_man_commands: {program} {' '.join(args)} --help failed: {done.stderr}")
    return done.stdout


def roff(text):
    """Text as roff takes it: backslashes and hyphens escaped, no line starting with a control
    character."""
    lines = []
    for line in text.replace("\\", "\\e").replace("-", "\\-").splitlines():
        lines.append("\\&" + line if line.startswith((".", "'")) else line)
    return "\n".join(lines)


def main():
    program, out = sys.argv[1], sys.argv[2]
    commands, section = [], False
    for line in help_text(program).splitlines():
        if line.startswith("Subcommands:"):
            section = True
        elif section and line and not line.startswith(" "):
            section = False
        elif section and (m := COMMAND.match(line)):
            commands.append((m.group(1), m.group(2)))
    if not commands:
        sys.exit("make_man_commands: no commands found in h7load --help")
    parts = ["[COMMANDS]"]
    for name, summary in commands:
        # The command's usage line, positionals and options: its help without the summary
        # above them and the exit statuses below, which the page has once.
        lines = help_text(program, name).splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("Usage:"))
        body = [line for line in lines[start:] if not line.startswith("Exit status:")]
        text = "\n".join(body).strip("\n").replace(f"Usage: {program}", "Usage: h7load")
        parts.append(f".SS {name}\n{roff(summary)}\n.PP\n.nf\n{roff(text)}\n.fi")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
