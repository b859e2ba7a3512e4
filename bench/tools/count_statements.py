#!/usr/bin/env python3
"""The statements that keep the maintained listen counts, read from the migration files.

bench/generate-scrobbles inserts millions of listens with the counting triggers on
`scrobbles` dropped (a trigger runs once per row), then fills the count tables the way the
migrations fill them and creates the triggers again. Reading the statements from the
migration files keeps one copy of them: whatever a later migration changes, the generator
runs what a fresh installation runs.

  count_statements.py MIGRATIONS_DIR triggers   names of the triggers on `scrobbles`, one a line
  count_statements.py MIGRATIONS_DIR tables     the count tables those triggers write (but
                                                the period counts, which the service fills)
  count_statements.py MIGRATIONS_DIR fill       the statements that fill them, each ended by NUL
  count_statements.py MIGRATIONS_DIR create     the triggers' CREATE statements for the
                                                mariadb client (DELIMITER ;;)

A trigger is the last CREATE TRIGGER of its name in version order that no later DROP TRIGGER
removes. A count table is filled by the INSERT statements into it of the last migration
that has any (a migration that rebuilds a table replaces its earlier fill), in version and
file order. Each fill statement starts from an empty table.
"""

import os
import re
import sys


def statements(text):
    """The statements of a migration file, each as a pair: without its comment lines, to read,
    and as the file has it from its first line on, comments inside kept, to run. The server
    keeps the comments inside a trigger's body, so a trigger created again from the second
    is the one the migration created. A trigger body runs to its END."""
    result, current, raw = [], [], []
    for line in text.splitlines():
        comment = line.lstrip().startswith("--")
        if comment and not raw:
            continue
        raw.append(line)
        if comment:
            continue
        current.append(line)
        joined = "\n".join(current).strip()
        if not joined.endswith(";"):
            continue
        if re.match(r"CREATE\s+TRIGGER\b", joined, re.I) and re.search(r"\bBEGIN\b", joined, re.I):
            if not re.search(r"\bEND\s*;$", joined, re.I):
                continue
        result.append((joined[:-1].rstrip(), "\n".join(raw).strip()[:-1].rstrip()))
        current, raw = [], []
    if "\n".join(current).strip():
        sys.exit(f"count_statements: a statement without its ';' at the end: {current[0][:60]}")
    return result


def migrations(folder):
    files = []
    for name in os.listdir(folder):
        match = re.match(r"^([0-9]+)_.*\.up\.sql$", name)
        if match:
            files.append((int(match.group(1)), name))
    for version, name in sorted(files):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            yield version, statements(f.read())


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("triggers", "tables", "fill", "create"):
        sys.exit("usage: count_statements.py MIGRATIONS_DIR triggers|tables|fill|create")
    triggers = {}
    fills = {}  # table -> (version, [(order in the file, statement)])
    for version, texts in migrations(sys.argv[1]):
        for order, (text, runnable) in enumerate(texts):
            created = re.match(r"CREATE\s+TRIGGER\s+`([^`]+)`\s+\w+\s+\w+\s+ON\s+`scrobbles`",
                               text, re.I)
            dropped = re.match(r"DROP\s+TRIGGER\s+(?:IF\s+EXISTS\s+)?`([^`]+)`", text, re.I)
            inserted = re.match(r"INSERT\s+INTO\s+`([^`]+)`", text, re.I)
            if created:
                triggers[created.group(1)] = runnable
            elif dropped:
                triggers.pop(dropped.group(1), None)
            elif inserted:
                table = inserted.group(1)
                if table not in fills or fills[table][0] != version:
                    fills[table] = (version, [])
                fills[table][1].append((order, text))
    if not triggers:
        sys.exit("count_statements: no trigger on `scrobbles` in the migrations")
    tables = []
    for text in triggers.values():
        for table in re.findall(r"INSERT\s+INTO\s+`([^`]+)`", text, re.I):
            if table not in tables:
                tables.append(table)
    # The period counts are in each user's own zone, which SQL alone cannot place a listen
    # in: no migration fills them; the service rebuilds them at start for every user whose
    # counts are not marked as in that user's zone (the generator unmarks them all).
    tables = [table for table in tables if not table.startswith("user_period_")]
    missing = [table for table in tables if table not in fills]
    if missing:
        sys.exit(f"count_statements: no migration fills {', '.join(missing)}")
    mode = sys.argv[2]
    if mode == "triggers":
        print("\n".join(triggers))
    elif mode == "tables":
        print("\n".join(tables))
    elif mode == "fill":
        # In the migrations' own order: a table may be filled from one filled before it.
        ordered = sorted((fills[table][0], order, text) for table in tables
                         for order, text in fills[table][1])
        for _, _, text in ordered:
            sys.stdout.write(text + "\0")
    else:
        print("DELIMITER ;;")
        for text in triggers.values():
            print(text + ";;")
        print("DELIMITER ;")


if __name__ == "__main__":
    main()
