#!/usr/bin/env python3
"""The recipes of the README and of docs/, run as a reader would run them.

A fenced block right after a line `<!-- recipe -->` is run. Lines that
start with `$ ` are commands; the lines under one, up to the next command,
are what it prints (standard output and error together), `...` standing for
any number of lines. A block without `$ ` is one script. Every block runs
in a fresh folder of its own that holds the repository's `data/` and a
`build/bin/voreld`, with `voreld` on the PATH, and must exit 0.

    readme_recipes.py VORELD REPO
"""
import os
import glob
import shutil
import subprocess
import sys
import tempfile

MARK = '<!-- recipe -->'


def recipes(path):
    """(line number, block lines) of every marked block."""
    lines = open(path, encoding='utf-8').read().split('\n')
    found = []
    for i, line in enumerate(lines):
        if line.strip() != MARK:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith('```'):
            sys.exit(f'{path}:{i + 1}: a recipe mark not followed by a fenced block')
        body = []
        for line in lines[i + 2:]:
            if line.startswith('```'):
                break
            body.append(line)
        else:
            sys.exit(f'{path}:{i + 2}: a recipe block that never ends')
        found.append((i + 3, body))
    return found


def steps(body):
    """(command, expected lines or None) pairs: a script is one step."""
    if not any(line.startswith('$ ') for line in body):
        return [('\n'.join(body), None)]
    out = []
    for line in body:
        if line.startswith('$ '):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
        elif line.strip():
            raise ValueError(f'output before the first command: {line!r}')
    return out


def matches(want, got):
    """want's lines against got's, `...` taking any run of lines."""
    want = [w.rstrip() for w in want]
    got = [g.rstrip() for g in got]
    # ends[j]: want[:i] can match got[:j]
    ends = [True] + [False] * len(got)
    for w in want:
        if w == '...':
            seen = False
            for j in range(len(ends)):
                seen = seen or ends[j]
                ends[j] = seen
        else:
            ends = [False] + [ends[j] and got[j] == w for j in range(len(got))]
    return ends[-1]


def folder(root, voreld, repo):
    work = tempfile.mkdtemp(dir=root)
    os.symlink(os.path.join(repo, 'data'), os.path.join(work, 'data'))
    bin_dir = os.path.join(work, 'build', 'bin')
    os.makedirs(bin_dir)
    wrapper = os.path.join(bin_dir, 'voreld')
    with open(wrapper, 'w') as f:
        # exec keeps the real path, from which voreld finds its modules
        f.write(f'#!/bin/sh\nexec {voreld} "$@"\n')
    os.chmod(wrapper, 0o755)
    return work, bin_dir


def main():
    voreld, repo = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    docs = [os.path.join(repo, 'README.md')] + sorted(glob.glob(os.path.join(repo, 'docs', '*.md')))
    blocks = [(os.path.relpath(doc, repo), line, body) for doc in docs for line, body in recipes(doc)]
    if not any(doc == 'README.md' for doc, _, _ in blocks):
        sys.exit('FAIL: no recipe in the README')
    root = tempfile.mkdtemp(prefix='voreld-recipes.')
    failed = skipped = 0
    try:
        for doc, line, body in blocks:
            text = '\n'.join(body)
            missing = [t for t in ('sqlite3',) if t in text and not shutil.which(t)]
            if missing:
                print(f'SKIP {doc}:{line}: {", ".join(missing)} is not installed')
                skipped += 1
                continue
            work, bin_dir = folder(root, voreld, repo)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH'],
                       LC_ALL='C.UTF-8', TZ='UTC')
            for command, want in steps(body):
                run = subprocess.run(['bash', '-euo', 'pipefail', '-c', command], cwd=work, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     timeout=60)
                got = run.stdout.decode('utf-8', 'replace').split('\n')
                if got and got[-1] == '':
                    got.pop()
                if run.returncode != 0:
                    print(f'FAIL {doc}:{line}: exit {run.returncode}: {command}')
                    print('\n'.join(got[-10:]))
                    failed += 1
                    break
                if want is not None and not matches(want, got):
                    print(f'FAIL {doc}:{line}: {command}\n--- the README shows\n' +
                          '\n'.join(want) + '\n--- it printed\n' + '\n'.join(got[:20]))
                    failed += 1
                    break
    finally:
        shutil.rmtree(root)
    if failed:
        sys.exit(1)
    print(f'{len(blocks) - skipped} recipes of the README and docs/ run as shown')
    sys.exit(77 if skipped else 0)


if __name__ == '__main__':
    main()
