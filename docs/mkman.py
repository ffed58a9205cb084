#!/usr/bin/env python3
"""Turns the reference that Doxygen read from the installed headers (its XML
output) into man pages: juserialport(3), the overview with every type, and
one page per function of the C header; juserialport-cpp(3), the C++ header
in one page. A setter shares its page with its locked and unlocked layers,
which get .so links to it.

Fails, naming them, when a public name (function, type, class, member, enum
value, macro) has no documentation, or when an exported function has no
page.

Usage: mkman.py XML_DIR OUT_DIR VERSION EXPORTED_FUNCTIONS_LIST
"""
import copy
import re
import sys
import textwrap
import xml.etree.ElementTree as ET
from pathlib import Path

HEADER = "juserialport.h"
MANUAL = "libjuserialport Manual"


def esc(text):
    """Escapes text for roff: backslashes, and dashes as roff minus signs."""
    return text.replace("\\", "\\e").replace("-", "\\-")


class Roff:
    """Collects roff lines: running text is filled, blocks start lines."""

    def __init__(self):
        self.lines = []
        self.words = []

    def text(self, s):
        self.words.append(s)

    def flush(self):
        text = re.sub(r"\s+", " ", "".join(self.words)).strip()
        self.words = []
        if not text:
            return
        for line in textwrap.wrap(text, 78, break_long_words=False, break_on_hyphens=False):
            # A line that starts with a dot or quote would be a request.
            self.lines.append("\\&" + line if line[0] in ".'" else line)

    def request(self, line):
        self.flush()
        self.lines.append(line)


def is_errors(elem):
    """Whether an element is the "@par Errors" paragraph, the page's ERRORS."""
    return (elem.tag == "simplesect" and elem.get("kind") == "par"
            and plain(elem.find("title")) == "Errors")


def inline_font(elem, font, out, skip):
    out.text("\\f" + font)
    walk(elem, out, skip, in_font=True)
    out.text("\\fP")


def walk(elem, out, skip=(), in_font=False):
    """Writes an element's content: text, inline markup and nested blocks."""
    if elem.text:
        out.text(esc(elem.text))
    for child in elem:
        tag = child.tag
        if tag in skip or (tag == "simplesect" and child.get("kind") in skip) or (
                "errors" in skip and is_errors(child)):
            pass
        elif tag == "para":
            walk(child, out, skip, in_font)
            out.request(".PP")
        elif tag in ("ref", "computeroutput", "bold") and not in_font:
            inline_font(child, "B", out, skip)
        elif tag in ("emphasis", "parametername") and not in_font:
            inline_font(child, "I", out, skip)
        elif tag == "itemizedlist" or tag == "orderedlist":
            out.request(".RS 2")
            for n, item in enumerate(child.findall("listitem"), 1):
                mark = "\\(bu" if tag == "itemizedlist" else f"{n}."
                out.request(f'.IP "{mark}" 3')
                walk(item, out, skip, in_font)
            out.request(".RE")
        elif tag == "table":
            table(child, out)
        elif tag == "simplesect" and child.get("kind") == "par":
            title = "".join(child.find("title").itertext()).strip()
            out.request(f".SS {esc(title)}")
            walk(child, out, skip + ("title",), in_font)
        elif tag == "title":
            pass
        elif tag == "parameterlist":
            for item in child.findall("parameteritem"):
                names = ", ".join(n.text or "" for n in item.iter("parametername"))
                out.request(".TP")
                out.request(f"\\fI{esc(names)}\\fP")
                walk(item.find("parameterdescription"), out, skip, in_font)
        elif tag in ("sect1", "sect2", "sect3"):
            title = "".join(child.find("title").itertext()).strip()
            heading = title.upper() if tag == "sect1" else title
            out.request((".SH " if tag == "sect1" else ".SS ") + esc(heading))
            walk(child, out, skip, in_font)
        elif tag == "linebreak":
            out.request(".br")
        elif tag == "programlisting":
            out.request(".PP")
            out.request(".nf")
            for codeline in child.iter("codeline"):
                out.request("\\&" + esc(code_text(codeline)))
            out.request(".fi")
        else:
            walk(child, out, skip, in_font)
        if child.tail:
            out.text(esc(child.tail))


def code_text(elem):
    """A code line's text; Doxygen writes each space as an <sp/> element."""
    text = elem.text or ""
    for child in elem:
        text += (" " if child.tag == "sp" else code_text(child)) + (child.tail or "")
    return text


def table(elem, out):
    out.request(".TS")
    rows = elem.findall("row")
    cols = len(rows[0].findall("entry")) if rows else 0
    out.request("allbox;")
    out.request(" ".join(["lb"] * cols))
    out.request(" ".join(["l"] * cols) + ".")
    for row in rows:
        cells = [esc(re.sub(r"\s+", " ", "".join(e.itertext())).strip())
                 for e in row.findall("entry")]
        out.request("\t".join(cells))
    out.request(".TE")
    out.request(".sp")  # the box's last rule takes the paragraph's space


def render(elem, skip=()):
    out = Roff()
    if elem is not None:
        walk(elem, out, skip)
    out.flush()
    # Drop the empty paragraphs that block endings leave behind.
    lines, prev = [], ".PP"
    for line in out.lines:
        if line == ".PP" and (prev.startswith(".") and prev not in (".RE", ".fi", ".sp")):
            continue
        lines.append(line)
        prev = line
    while lines and lines[-1] == ".PP":
        lines.pop()
    return lines


def render_list(elem):
    holder = ET.Element("x")
    item = copy.copy(elem)
    item.tail = None
    holder.append(item)
    return render(holder)


def plain(elem):
    return re.sub(r"\s+", " ", "".join(elem.itertext())).strip() if elem is not None else ""


def name_line(brief):
    """A brief as the NAME line has it: lower case first, no full stop."""
    brief = brief.rstrip(".")
    if len(brief) > 1 and not brief[1].isupper():
        brief = brief[0].lower() + brief[1:]
    return brief


def title_header(name, version):
    # The first line asks man to run tbl, for the overview's table.
    return ["'\\\" t", f'.TH {esc(name.upper())} 3 "" "libjuserialport {version}" "{MANUAL}"']


def declaration(m):
    definition = re.sub(r"\s*\*\s*(?=\w+$)", " *", plain(m.find("definition")))
    decl = f"{definition}{plain(m.find('argsstring'))};"
    return ".BI " + " ".join(f'"{esc(part)}"' for part in bold_italic(decl, m))


def bold_italic(decl, m):
    """Splits a declaration into alternating bold and italic parts: the
    parameter names italic, as man-pages do."""
    names = [p.findtext("declname") for p in m.findall("param") if p.findtext("declname")]
    if not names:
        return [decl]
    pattern = r"\b(" + "|".join(map(re.escape, names)) + r")\b(?=\s*[,)\[])"
    parts = re.split(pattern, decl)
    return parts


def described(m):
    return bool(plain(m.find("briefdescription")) or plain(m.find("detaileddescription")))


def section_of(m, kind, title=None):
    """The simplesects of one kind (return, see, or par with that title)."""
    found = []
    for s in m.iter("simplesect"):
        if s.get("kind") != kind:
            continue
        if title is not None and plain(s.find("title")) != title:
            continue
        found.append(s)
    return found


def function_page(family, version):
    main = family[0]
    name = main.findtext("name")
    lines = title_header(name, version)
    names = ", ".join(m.findtext("name") for m in family)
    brief = name_line(plain(main.find("briefdescription")))
    lines += [".SH NAME", f"{esc(names)} \\- {esc(brief)}"]
    lines += [".SH SYNOPSIS", ".nf", f".B #include <{HEADER}>", ".PP"]
    lines += [declaration(m) for m in family]
    lines += [".fi", ".PP",
              "Compile and link with \\fIpkg\\-config \\-\\-cflags \\-\\-libs juserialport\\fP."]

    skip = ("return", "errors", "parameterlist")
    lines += [".SH DESCRIPTION"] + render(main.find("briefdescription"))
    lines += [".PP"] + render(main.find("detaileddescription"), skip)
    params = main.find("detaileddescription").find(".//parameterlist")
    if params is not None:
        lines += [".SS Parameters"] + render_list(params)
    if len(family) > 1:
        lines += [".SS The layers beneath"]
        for m in family[1:]:
            lines += [".TP", f"\\fB{esc(m.findtext('name'))}\\fP"]
            lines += (render(m.find("briefdescription"))
                      + render(m.find("detaileddescription"), skip))

    returns = section_of(main, "return")
    if returns:
        lines += [".SH RETURN VALUE"] + render(returns[0])
    errors = section_of(main, "par", "Errors")
    if errors:
        lines += [".SH ERRORS"] + render(errors[0], ("title",))

    seen = {m.findtext("name") for m in family}
    refs = []
    for r in main.iter("ref"):
        target = plain(r).rstrip("()")
        if (r.get("kindref") == "member" and target in FUNCTIONS and target not in seen
                and target not in refs):
            refs.append(target)
    lines += [".SH SEE ALSO", ",\n".join(f".BR {esc(t)} (3)" for t in ["juserialport"] + refs)]
    return "\n".join(lines) + "\n"


def overview_page(index, members, families, brief, version, with_cpp):
    lines = title_header("juserialport", version)
    lines += [".SH NAME", f"juserialport \\- {esc(name_line(brief))}"]
    lines += [".SH SYNOPSIS", ".nf", f".B #include <{HEADER}>", ".fi", ".PP",
              "Compile and link with \\fIpkg\\-config \\-\\-cflags \\-\\-libs juserialport\\fP."]
    lines += [".SH DESCRIPTION"] + render(index.find("detaileddescription"))

    lines += [".SH DATA TYPES"]
    for m in members:
        kind = m.get("kind")
        if kind == "function":
            continue
        label = m.findtext("name")
        if kind == "enum" and label.startswith("@"):
            label = "enum (result codes)"
        elif kind == "enum":
            label = f"enum {label}"
        elif kind == "define":
            label = f"#define {label}"
        lines += [".TP", f"\\fB{esc(label)}\\fP"]
        lines += render(m.find("briefdescription")) + render(m.find("detaileddescription"))
        for v in m.findall("enumvalue"):
            lines += [".RS", ".TP",
                      f"\\fB{esc(v.findtext('name'))}\\fP {esc(plain(v.find('initializer')))}"]
            lines += (render(v.find("briefdescription")) + render(v.find("detaileddescription"))
                      + [".RE"])

    lines += [".SH FUNCTIONS"]
    for family in families:
        names = ", ".join(m.findtext("name") for m in family[1:])
        also = f" (also {esc(names)})" if names else ""
        lines += [".TP", f".BR {esc(family[0].findtext('name'))} \"(3){also}\""]
        lines += [esc(plain(family[0].find("briefdescription")))]
    lines += [".SH SEE ALSO", ".BR juserial (1)" + ("," if with_cpp else "")]
    if with_cpp:
        lines += [".BR juserialport\\-cpp (3)", "for the C++ interface"]
    return "\n".join(lines) + "\n"


def member_entry(m):
    """One documented member as a tagged paragraph: its declaration, then its
    description, parameters and return value."""
    definition = plain(m.find("definition"))
    if m.get("kind") == "enum":
        definition = f"enum class {m.findtext('name')}"
    decl = definition + plain(m.find("argsstring"))
    lines = [".TP", f"\\fB{esc(decl)}\\fP"]
    brief = render(m.find("briefdescription"))
    detail = render(m.find("detaileddescription"), ("return", "errors", "parameterlist"))
    lines += brief + ([".IP"] if brief and detail else []) + detail
    params = m.find("detaileddescription").find(".//parameterlist")
    if params is not None:
        lines += [".RS"] + render_list(params) + [".RE"]
    for ret in section_of(m, "return"):
        lines += [".IP", "Returns:"] + render(ret)
    for errors in section_of(m, "par", "Errors"):
        lines += [".IP", "Errors:"] + render(errors, ("title",))
    for v in m.findall("enumvalue"):
        lines += [".RS", ".TP", f"\\fB{esc(v.findtext('name'))}\\fP"]
        lines += render(v.find("briefdescription")) + [".RE"]
    return lines


def cpp_page(xml_dir, file_compound, version):
    """The C++ header in one page: its overview, then its enumerations,
    functions and classes with their members."""
    lines = title_header("juserialport-cpp", version)
    brief = plain(file_compound.find("briefdescription"))
    lines += [".SH NAME", f"juserialport\\-cpp \\- {esc(name_line(brief))}"]
    header = plain(file_compound.find("compoundname"))
    lines += [".SH SYNOPSIS", ".nf", f".B #include <{esc(header)}>", ".fi", ".PP",
              "Compile and link with \\fIpkg\\-config \\-\\-cflags \\-\\-libs juserialport\\fP"
              " (CMake: \\fBjuserialport::cpp\\fP)."]
    lines += [".SH DESCRIPTION"] + render(file_compound.find("detaileddescription"))

    namespaces, classes = [], []
    for inner in file_compound.findall("innernamespace") + file_compound.findall("innerclass"):
        c = ET.parse(xml_dir / f"{inner.get('refid')}.xml").find("compounddef")
        if "::detail" in plain(c.find("compoundname")):
            continue  # the header's own helpers
        (namespaces if c.get("kind") == "namespace" else classes).append(c)
    members = [m for n in namespaces for m in public_members(n)]
    for title, kind in (("ENUMERATIONS", "enum"), ("FUNCTIONS", "function")):
        chosen = [m for m in members if m.get("kind") == kind]
        if chosen:
            lines += [f".SH {title}"]
            for m in chosen:
                lines += member_entry(m)
    lines += [".SH CLASSES"]
    for c in classes:
        lines += [f".SS {c.get('kind')} {esc(plain(c.find('compoundname')))}"]
        lines += render(c.find("briefdescription")) + render(c.find("detaileddescription"))
        for m in public_members(c):
            lines += member_entry(m)
    lines += [".SH SEE ALSO", ".BR juserialport (3),", ".BR ju_serial_init (3),",
              ".BR ju_serial_get_fd (3)"]
    return "\n".join(lines) + "\n"


def public_members(compound):
    """The members a user can name: public, and not deleted."""
    for m in compound.iter("memberdef"):
        if m.get("prot") == "public" and not plain(m.find("argsstring")).endswith("=delete"):
            yield m


def undocumented(compounds):
    missing = []
    for c in compounds:
        if c.get("kind") in ("class", "struct") and not described(c):
            missing.append(f"{c.get('kind')} {plain(c.find('compoundname'))}")
        for m in public_members(c):
            name = plain(m.find("qualifiedname")) or m.findtext("name")
            if not described(m):
                missing.append(f"{m.get('kind')} {name}")
            for v in m.findall("enumvalue"):
                if not described(v):
                    missing.append(f"enum value {v.findtext('name')} of {name}")
    return missing


def family_of(name, names):
    """The setter whose page a layer shares, or None."""
    base = re.fullmatch(r"ju_serial_set_(\w+)_cfg|internal_set_(\w+)", name)
    if not base:
        return None
    setter = "ju_serial_set_" + (base.group(1) or base.group(2))
    return setter if setter in names else None


FUNCTIONS = set()


def main(argv):
    xml_dir, out_dir, version, exported = Path(argv[1]), Path(argv[2]), argv[3], Path(argv[4])
    header = ET.parse(xml_dir / "juserialport_8h.xml").find("compounddef")
    members = [m for m in header.iter("memberdef")]
    index = ET.parse(xml_dir / "indexpage.xml").find("compounddef")
    compounds = []
    for c in ET.parse(xml_dir / "index.xml").getroot().findall("compound"):
        if c.get("kind") in ("file", "namespace", "class", "struct"):
            compounds.append(ET.parse(xml_dir / f"{c.get('refid')}.xml").find("compounddef"))

    missing = undocumented(compounds)
    if missing:
        sys.exit("undocumented public names in the headers:\n  " + "\n  ".join(missing))

    functions = [m for m in members if m.get("kind") == "function"]
    FUNCTIONS.update(m.findtext("name") for m in functions)
    wanted = [line.strip() for line in exported.read_text().splitlines()
              if line.strip() and not line.startswith("#")]
    lost = [n for n in wanted if n not in FUNCTIONS]
    if lost:
        sys.exit("exported functions without documentation in the headers: " + ", ".join(lost))

    man3 = out_dir / "man3"
    man3.mkdir(parents=True, exist_ok=True)
    for old in man3.glob("*.3"):
        old.unlink()
    families = {m.findtext("name"): [m] for m in functions
                if family_of(m.findtext("name"), FUNCTIONS) is None}
    for m in functions:
        setter = family_of(m.findtext("name"), FUNCTIONS)
        if setter:
            families[setter].append(m)
            (man3 / f"{m.findtext('name')}.3").write_text(f".so man3/{setter}.3\n")
    for name, family in families.items():
        (man3 / f"{name}.3").write_text(function_page(family, version))
    # The overview lists the pages in the interface's own order.
    order = {name: i for i, name in enumerate(wanted)}
    listed = sorted(families.values(), key=lambda f: order.get(f[0].findtext("name"), len(order)))
    brief = plain(header.find("briefdescription"))
    cpp = xml_dir / "juserialport_8hpp.xml"
    if cpp.exists():
        page = cpp_page(xml_dir, ET.parse(cpp).find("compounddef"), version)
        (man3 / "juserialport-cpp.3").write_text(page)
    overview = overview_page(index, members, listed, brief, version, cpp.exists())
    (man3 / "juserialport.3").write_text(overview)


if __name__ == "__main__":
    main(sys.argv)
