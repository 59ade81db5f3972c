#!/usr/bin/env python3
"""The queries of a document's block marked `<!-- queries: KIND -->`, one
statement a line (comments dropped, lines joined), for a test to run
against the real database.

    doc_queries.py DOC KIND
"""
import sys


def main():
    path, kind = sys.argv[1:3]
    lines = open(path, encoding='utf-8').read().split('\n')
    mark = '<!-- queries: %s -->' % kind
    try:
        start = lines.index(mark)
    except ValueError:
        sys.exit('%s: no block marked %s' % (path, mark))
    if not lines[start + 1].startswith('```'):
        sys.exit('%s:%d: the mark is not followed by a fenced block' % (path, start + 1))
    statement = []
    for line in lines[start + 2:]:
        if line.startswith('```'):
            break
        if line.startswith('--') or not line.strip():
            continue
        statement.append(line.strip())
        if line.rstrip().endswith(';'):
            print(' '.join(statement).rstrip(';'))
            statement = []
    if statement:
        print(' '.join(statement))


main()
