"""Passages and index terms from the Linux kernel documentation as Debian ships it.

Debian's linux-doc package ships the documentation rendered by Sphinx to HTML. The HTML is
richer than the reStructuredText sources beside it: the API reference pages only exist once
kernel-doc comments have been pulled out of the C sources, which the rst files merely point at.
A passage is one prose paragraph (a <p> element) of a page's article body; code blocks, tables
of contents, navigation and footers are not passages. Translated pages are skipped because the
embedding model is English only.
"""

from __future__ import annotations

import html.parser
import re
from dataclasses import dataclass
from pathlib import Path

DOC_PACKAGE = "linux-doc-6.1"
HTML_ROOT = Path("/usr/share/doc/linux-doc-6.1/html")

# Folders of the rendered tree that hold no English documentation pages.
SKIPPED_DIRS = {"_downloads", "_images", "_sources", "_static", "translations"}
# Pages that are generated listings rather than documentation.
SKIPPED_PAGES = {"genindex", "search", "index"}

MIN_WORDS = 7
MIN_CHARS = 35
# A paragraph with fewer letters than this share is a table of numbers, a register dump or a
# path list, not prose.
MIN_LETTER_SHARE = 0.6

_WS = re.compile(r"\s+")


@dataclass
class Passage:
    text: str
    subsystem: str  # first folder of the page path, or "(top)" for pages at the root
    page: str  # page path relative to the HTML root, without ".html"
    section: str  # text of the nearest heading above the paragraph


class _ArticleParser(html.parser.HTMLParser):
    """Collects the <p> paragraphs and headings inside a Sphinx page's article body."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.paragraphs: list[tuple[str, str]] = []  # (section heading, paragraph text)
        self._depth = 0  # element depth inside the article body; 0 = outside
        self._in_p = False
        self._in_heading = False
        self._skip = 0  # > 0 while inside an element whose text is not prose (headerlink, ...)
        self._buf: list[str] = []
        self._heading_buf: list[str] = []
        self._section = ""

    # Void elements never get an end tag, so they must not change the depth.
    _VOID = {"br", "img", "hr", "meta", "link", "input", "wbr", "col", "area", "source"}

    def handle_starttag(self, tag, attrs):
        if self._depth == 0:
            if tag == "div" and ("itemprop", "articleBody") in attrs:
                self._depth = 1
            return
        if tag in self._VOID:
            return
        self._depth += 1
        if self._skip:
            self._skip += 1
            return
        cls = dict(attrs).get("class") or ""
        if tag == "a" and "headerlink" in cls:
            self._skip = 1
        elif tag == "p":
            self._in_p = True
            self._buf = []
        elif tag in ("h1", "h2", "h3", "h4"):
            self._in_heading = True
            self._heading_buf = []

    def handle_endtag(self, tag):
        if self._depth == 0 or tag in self._VOID:
            return
        self._depth -= 1
        if self._skip:
            self._skip -= 1
            return
        if tag == "p" and self._in_p:
            self._in_p = False
            self.paragraphs.append((self._section, "".join(self._buf)))
        elif tag in ("h1", "h2", "h3", "h4") and self._in_heading:
            self._in_heading = False
            self._section = _WS.sub(" ", "".join(self._heading_buf)).strip()

    def handle_data(self, data):
        if self._depth == 0 or self._skip:
            return
        if self._in_p:
            self._buf.append(data)
        elif self._in_heading:
            self._heading_buf.append(data)


def _is_prose(text: str) -> bool:
    if len(text) < MIN_CHARS or len(text.split()) < MIN_WORDS:
        return False
    letters = sum(c.isalpha() for c in text)
    return letters >= MIN_LETTER_SHARE * sum(not c.isspace() for c in text)


def list_pages(root: Path = HTML_ROOT) -> list[Path]:
    """Every documentation page under root, in sorted (deterministic) order."""
    pages = []
    for path in sorted(root.rglob("*.html")):
        rel = path.relative_to(root)
        if rel.parts[0] in SKIPPED_DIRS:
            continue
        if len(rel.parts) == 1 and rel.stem in SKIPPED_PAGES:
            continue
        pages.append(path)
    return pages


def page_passages(path: Path, root: Path = HTML_ROOT) -> list[Passage]:
    """The prose paragraphs of one page, in page order."""
    rel = path.relative_to(root).with_suffix("")
    subsystem = rel.parts[0] if len(rel.parts) > 1 else "(top)"
    parser = _ArticleParser()
    parser.feed(path.read_text(encoding="utf-8", errors="replace"))
    parser.close()
    out = []
    for section, raw in parser.paragraphs:
        text = _WS.sub(" ", raw).strip()
        if _is_prose(text):
            out.append(Passage(text, subsystem, rel.as_posix(), section))
    return out


_SENTENCE_END = re.compile(r"(?<=[a-z0-9)\]\"'`][.!?])\s+(?=[A-Z(\"'`])")


def first_sentence(text: str) -> str:
    """The paragraph's first sentence: up to the first end mark followed by a capital."""
    return _SENTENCE_END.split(text, maxsplit=1)[0]


_INDEX_ENTRY = re.compile(r'<li><a href="([^"#]*)[^"]*">([^<]+?) \(([A-Za-z ]+)\)</a>')


def index_terms(root: Path = HTML_ROOT) -> list[dict]:
    """The entries of the documentation's general index (genindex.html), one per distinct term.

    Each is {"text": term, "kind": e.g. "C function", "page": page of its first entry}.
    """
    text = (root / "genindex.html").read_text(encoding="utf-8", errors="replace")
    seen = set()
    terms = []
    for href, term, kind in _INDEX_ENTRY.findall(text):
        term = html.unescape(term).strip()
        if not term or term in seen:
            continue
        seen.add(term)
        page = href[:-5] if href.endswith(".html") else href
        terms.append({"text": term, "kind": kind, "page": page})
    return terms
