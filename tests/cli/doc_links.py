#!/usr/bin/env python3
"""Every relative link of the user's documents points at a file that is
there and, with `#anchor`, at a heading of it (anchors made as GitHub makes
them).

    doc_links.py REPO
"""
import glob
import os
import re
import sys

LINK = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')
CODE = re.compile(r'`[^`]*`')


def prose(path):
    """(line number, text) of the lines outside fenced blocks."""
    fence = False
    for n, line in enumerate(open(path, encoding='utf-8'), 1):
        if line.startswith('```'):
            fence = not fence
            continue
        if not fence:
            yield n, line.rstrip('\n')


def anchors(path):
    seen = {}
    for _, line in prose(path):
        m = re.match(r'^#{1,6} +(.*?) *#* *$', line)
        if not m:
            continue
        text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', m.group(1))
        slug = re.sub(r'[^\w\- ]', '', text.lower()).replace(' ', '-')
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        yield slug if count == 0 else f'{slug}-{count}'


def main():
    repo = os.path.abspath(sys.argv[1])
    docs = [os.path.join(repo, p) for p in ('README.md', 'bench/README.md', 'tests/README.md')]
    docs += sorted(glob.glob(os.path.join(repo, 'docs', '*.md')))
    known = {}
    bad = links = 0
    for doc in docs:
        if not os.path.exists(doc):
            print(f'FAIL: {os.path.relpath(doc, repo)} is missing')
            bad += 1
            continue
        for n, line in prose(doc):
            for target in LINK.findall(CODE.sub('', line)):
                if re.match(r'^[a-z]+:', target):
                    continue
                links += 1
                path, _, anchor = target.partition('#')
                file = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                where = f'{os.path.relpath(doc, repo)}:{n}: {target}'
                if not os.path.exists(file):
                    print(f'FAIL {where}: no such file')
                    bad += 1
                elif anchor:
                    if not file.endswith('.md'):
                        print(f'FAIL {where}: an anchor into a file that is not Markdown')
                        bad += 1
                        continue
                    if file not in known:
                        known[file] = set(anchors(file))
                    if anchor not in known[file]:
                        print(f'FAIL {where}: no heading makes this anchor')
                        bad += 1
    if bad:
        sys.exit(1)
    print(f'{links} relative links in {len(docs)} documents all resolve')


if __name__ == '__main__':
    main()
