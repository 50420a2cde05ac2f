#!/usr/bin/env python3
"""Writes h7load's bash completion from h7load's own help, so that it names every command and
option the program has: make_completion.py H7LOAD OUT."""
import re
import subprocess
import sys

OPTION = re.compile(r"^\s+((?:-\w,)?--[\w-]+)((?: [A-Z]+)?)")
COMMAND = re.compile(r"^\s{2}([a-z]+)\s{2,}")


def help_text(program, *args):
    done = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=30,
                          check=False)
    if done.returncode != 0:
        sys.exit(f"make_completion: {program} {' '.join(args)} --help failed: {done.stderr}")
    return done.stdout


def options(text):
    """The long options in a help text and, apart, those that take a value."""
    names, valued = [], []
    for line in text.splitlines():
        m = OPTION.match(line)
        if not m:
            continue
        name = m.group(1).split(",")[-1]
        names.append(name)
        rest = line[m.end(1):]
        if rest[:1] == " " and rest[1:2] not in ("", " "):
            valued.append(name)
    return names, valued


def commands(text):
    found, section = [], False
    for line in text.splitlines():
        if line.startswith("Subcommands:"):
            section = True
        elif section and line and not line.startswith(" "):
            section = False
        elif section and (m := COMMAND.match(line)):
            found.append(m.group(1))
    return found


def main():
    program, out = sys.argv[1], sys.argv[2]
    top = help_text(program)
    global_opts, global_valued = options(top)
    cmds = commands(top)
    if not cmds or not global_opts:
        sys.exit("make_completion: no commands or options found in h7load --help")
    per_command, valued = {}, set(global_valued)
    for c in cmds:
        names, takes = options(help_text(program, c))
        per_command[c] = [n for n in names if n != "--help"]
        valued.update(takes)
    valued.discard("--verify")
    cases = "\n".join(f"    {c}) opts=\"$opts {' '.join(per_command[c])}\" ;;" for c in cmds)
    script = f"""# bash completion for h7load, written from its own --help by make_completion.py
_h7load() {{
  local cur prev cmd i
  cur=${{COMP_WORDS[COMP_CWORD]}}
  prev=${{COMP_WORDS[COMP_CWORD-1]}}
  case $prev in
    --port|-p) COMPREPLY=($(compgen -f -- "$cur") $(compgen -W "$(ls /dev/ttyUSB* /dev/ttyACM* 2>/dev/null)" -- "$cur")); return ;;
    --verify) COMPREPLY=($(compgen -W "crc readback none" -- "$cur")); return ;;
    {'|'.join(sorted(valued - {"--port"}))}) return ;;
  esac
  cmd=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      {'|'.join(cmds)}) cmd=${{COMP_WORDS[i]}}; break ;;
    esac
  done
  local opts="{' '.join(global_opts)}"
  case $cmd in
{cases}
    "") if [[ $cur != -* ]]; then COMPREPLY=($(compgen -W "{' '.join(cmds)}" -- "$cur")); return; fi ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}}
complete -o filenames -F _h7load h7load
"""
    with open(out, "w", encoding="utf-8") as f:
        f.write(script)


if __name__ == "__main__":
    main()
