#!/usr/bin/env python3
"""Checks every relative link of the README, the docs pages and the other READMEs:
the file it names must exist, and a #fragment must name a heading of that file
(GitHub's anchor rule: lower case, punctuation dropped, spaces to hyphens).

    python3 docs/check-links.py        # from the repository's top folder; exit status 1 on a broken link
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```|~~~)")


def prose(path):
    """The lines of a Markdown file outside code blocks, with inline code removed."""
    inside = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if FENCE.match(line.strip()):
            inside = not inside
            continue
        if not inside:
            yield number, re.sub(r"`[^`]*`", "", line)


def anchors(path):
    found, seen = set(), {}
    inside = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line.strip()):
            inside = not inside
            continue
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if inside or not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).replace("`", "").lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def main():
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md")),
             *sorted(p for p in ROOT.glob("*/**/README.md") if "build" not in p.parts)]
    broken = checked = 0
    for page in pages:
        for number, line in prose(page):
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target):
                    continue
                checked += 1
                name, _, fragment = target.partition("#")
                dest = (page.parent / name).resolve() if name else page
                problem = None
                if not dest.exists():
                    problem = "no such file"
                elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
                    problem = "no such heading"
                if problem:
                    broken += 1
                    print(f"{page.relative_to(ROOT)}:{number}: {target}: {problem}")
    print(f"{checked} relative links in {len(pages)} pages, {broken} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
