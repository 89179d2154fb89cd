#!/usr/bin/env python3
"""Every relative link of the README and of its doc/ pages names a file of
the tree and, after '#', one of that page's headings (as GitHub makes their
anchors): a section moved to another page cannot leave a link behind."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```.*?^```[^\n]*$", re.S | re.M)
CODE = re.compile(r"`[^`\n]*`")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def prose(text):
    return CODE.sub("", FENCE.sub("", text))


def anchors(text):
    found = set()
    for line in FENCE.sub("", text).splitlines():
        heading = re.match(r"#{1,6} (.*)", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-")
            found.add(slug)
    return found


def main():
    pages = ["README.md"] + sorted("doc/" + f for f in os.listdir(os.path.join(ROOT, "doc"))
                                   if f.endswith(".md"))
    bad = []
    links = 0
    for page in pages:
        with open(os.path.join(ROOT, page), encoding="utf-8") as f:
            text = f.read()
        for target in LINK.findall(prose(text)):
            if re.match(r"[a-z]+:", target):
                continue
            links += 1
            path, _, anchor = target.partition("#")
            file = os.path.normpath(os.path.join(ROOT, os.path.dirname(page), path)) if path else \
                os.path.join(ROOT, page)
            if not os.path.exists(file):
                bad.append("%s: link to %s: no such file" % (page, target))
                continue
            if anchor:
                with open(file, encoding="utf-8") as f:
                    if anchor not in anchors(f.read()):
                        bad.append("%s: link to %s: no such heading in %s" %
                                   (page, target, os.path.relpath(file, ROOT)))
    for line in bad:
        print(line)
    if bad:
        return 1
    print("%d links of %d pages lead somewhere" % (links, len(pages)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
