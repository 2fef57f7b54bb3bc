#!/usr/bin/env python3
"""Puts the sources of each target into unity batches whose files do not clash.

A unity build compiles several .cpp files as one translation unit, so names that each file keeps
to itself (anonymous namespaces, static functions and variables, type and namespace aliases,
macros) meet those of the other files of the batch. This reads every source, lists the names it
declares at namespace scope, and fills each batch only with files whose names differ (an alias
repeated with the same meaning is no clash). A file with a using-directive of one of our own
namespaces shares a batch only with files that have the same directives, since the directive
reaches the files after it. The scan is lexical, not a compiler: a clash it misses shows up as
a compile error in a build/<preset>/**/Unity/unity_*.cxx file; give the helper a unique name or
mark the file with the source property SKIP_UNITY_BUILD_INCLUSION (see cmake/unity.cmake).

usage: unity_groups.py IN OUT BATCH_SIZE [RENAMED]
  IN:  lines "<target>\t<source>"; OUT: lines "<target>\t<source>\t<group>"
  RENAMED: names, comma-separated, that the batches rename in each file (no clash)
"""
import os
import re
import sys

# Using-directives that bring only literal operators or the test framework: harmless.
HARMLESS_DIRECTIVES = re.compile(r'^(::)?(std(::\w+)?_literals|std::literals(::\w+)?|'
                                 r'std::chrono_literals|std::chrono|(::)?testing)$')
TOKEN = re.compile(r'[A-Za-z_]\w*|::|\S')
KEYWORDS = {
    'const', 'constexpr', 'consteval', 'constinit', 'static', 'inline', 'extern', 'thread_local',
    'volatile', 'mutable', 'unsigned', 'signed', 'template', 'typename', 'auto', 'void', 'int',
    'char', 'bool', 'long', 'short', 'double', 'float', 'noexcept', 'override', 'final',
    'return', 'decltype', 'sizeof', 'alignas', 'requires', 'concept', 'friend', 'virtual',
    'explicit', 'public', 'private', 'protected', 'typedef', 'if', 'else', 'for', 'while', 'do',
    'switch', 'case', 'default', 'break', 'continue', 'goto', 'try', 'catch', 'throw', 'new',
    'delete', 'this', 'true', 'false', 'nullptr', 'co_return', 'co_await', 'co_yield',
}


def strip(text):
    """Removes comments and literals; returns (code, macro names defined, a define before an
    include was seen)."""
    out = []
    defines = []
    i, n = 0, len(text)
    define_before_include = False
    seen_define = False
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == '#':
            j = i
            while True:
                k = text.find('\n', j)
                if k < 0:
                    k = n
                if k > 0 and text[k - 1] == '\\':
                    j = k + 1
                    continue
                break
            line = text[i:k]
            m = re.match(r'#\s*define\s+(\w+)', line)
            if m:
                defines.append(m.group(1))
                seen_define = True
            if re.match(r'#\s*include', line) and seen_define:
                define_before_include = True
            out.append('\n')
            i = k
            continue
        if c == '/' and text.startswith('//', i):
            k = text.find('\n', i)
            i = n if k < 0 else k
            continue
        if c == '/' and text.startswith('/*', i):
            k = text.find('*/', i + 2)
            i = n if k < 0 else k + 2
            out.append(' ')
            continue
        if c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(')' + m.group(1) + '"', i)
                i = n if end < 0 else end + len(m.group(1)) + 2
                out.append(' __str__ ')
                continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            out.append(' __str__ ')
            continue
        out.append(c)
        if c == '\n':
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        i += 1
    return ''.join(out), defines, define_before_include


def without_template_parameters(stmt):
    """The tokens after a leading `template <...>` (stmt[0] == 'template')."""
    depth, k = 0, 1
    while k < len(stmt):
        if stmt[k] == '<':
            depth += 1
        elif stmt[k] == '>':
            depth -= 1
            if depth == 0:
                break
        k += 1
    return stmt[k + 1:]


def declared_names(tokens, header=None):
    """Names declared at namespace scope: {name: meaning or None}, and the using-directives.
    A name's meaning is None for the file's own names, EXTERNAL for functions and variables
    of named namespaces (overloads of one another, but ambiguous beside a file-local one of
    the same name), and the header for every name a local header declares."""
    names = {}
    directives = set()
    stmt = []
    i, n = 0, len(tokens)

    def skip_block(i):  # tokens[i] == '{'; returns the index after its '}'
        depth = 0
        while i < n:
            if tokens[i] == '{':
                depth += 1
            elif tokens[i] == '}':
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
        return n

    scopes = []  # True for an anonymous namespace

    def add(name, meaning=None, stmt=None, kind=None):
        if not name or not re.match(r'[A-Za-z_]\w*$', name) or name in KEYWORDS:
            return
        if name.isupper() and meaning is None:  # macro invocations such as TEST(...)
            return
        if header:
            meaning = header
        elif kind and not any(scopes) and 'static' not in stmt:
            # In a named namespace only what has internal linkage or is a type is the file's
            # own: functions there are overloads, or would not link in any build.
            if kind == 'func' or (kind == 'var' and (
                    'inline' in stmt or 'extern' in stmt or
                    not ('const' in stmt or 'constexpr' in stmt))):
                meaning = EXTERNAL
        if name in names and names[name] != meaning:
            names[name] = None
        else:
            names.setdefault(name, meaning)

    def name_of(stmt):
        """The name a declaration statement (tokens before its '=', '{', ';') declares."""
        if not stmt:
            return
        if stmt[0] == 'template':
            stmt = without_template_parameters(stmt)
        if not stmt:
            return
        for kw in ('struct', 'class', 'union', 'enum'):
            if kw in stmt[:3]:
                k = stmt.index(kw) + 1
                while k < len(stmt) and stmt[k] in ('class', 'struct', 'alignas', '['):
                    k += 1
                if k < len(stmt):
                    if k + 1 < len(stmt) and stmt[k + 1] == '::':
                        return  # a member of something declared elsewhere
                    add(stmt[k], None, stmt, 'type')
                return
        # A function: the name before the first '(' outside template arguments.
        angle = 0
        for k, t in enumerate(stmt):
            if t == '<':
                angle += 1
            elif t == '>':
                angle = max(0, angle - 1)
            elif t == '(' and angle == 0:
                if k > 0 and stmt[k - 1] != ')' and 'operator' not in stmt[max(0, k - 3):k]:
                    if k > 1 and stmt[k - 2] == '::':
                        return  # a qualified definition of a declared name
                    add(stmt[k - 1], None, stmt, 'func')
                return
        # A variable: its last name, before any array bounds.
        k = len(stmt) - 1
        if stmt[k] == ']':
            while k >= 0 and stmt[k] != '[':
                k -= 1
            k -= 1
        if k >= 0 and (k == 0 or stmt[k - 1] != '::'):
            add(stmt[k], None, stmt, 'var')

    while i < n:
        t = tokens[i]
        if t == '{':
            if stmt[:1] == ['namespace'] or stmt[:2] == ['extern', '__str__']:
                scopes.append(stmt == ['namespace'])
                stmt = []  # namespace scope goes on inside
                i += 1
                continue
            name_of(stmt)
            i = skip_block(i)
            stmt = []
            continue
        if t == '}':  # end of a namespace
            if scopes:
                scopes.pop()
            stmt = []
            i += 1
            continue
        if t == ';':
            if stmt[:1] == ['template']:
                # An alias template is a file-local name as an alias is: drop its parameters.
                rest = without_template_parameters(stmt)
                if rest[:1] == ['using'] and '=' in rest:
                    stmt = rest
            if stmt[:2] == ['using', 'namespace']:
                target = ''.join(stmt[2:])
                if not HARMLESS_DIRECTIVES.match(target):
                    directives.add(target)
            elif stmt[:1] == ['using'] and '=' in stmt:
                add(stmt[1], ' '.join(stmt[stmt.index('=') + 1:]))
            elif stmt[:1] == ['using']:
                add(stmt[-1], USING + ' '.join(stmt[1:]))
            elif stmt[:1] == ['namespace'] and '=' in stmt:
                # Spelled from another scope it is the same namespace: keep its last part.
                add(stmt[1], 'namespace ' + stmt[-1])
            elif stmt[:1] == ['typedef']:
                add(stmt[-1], ' '.join(stmt))
            elif stmt and stmt[0] not in ('static_assert', 'template', 'extern'):
                name_of(stmt)
            stmt = []
            i += 1
            continue
        if (t == '=' and stmt and stmt[0] not in ('using', 'namespace', 'template', 'typedef') and
                stmt.count('(') == stmt.count(')') and 'operator' not in stmt[-1:]):
            # An initialised variable: its name, then skip the initialiser.
            name_of(stmt)
            depth = 0
            while i < n and not (tokens[i] == ';' and depth == 0):
                if tokens[i] in '({[':
                    depth += 1
                elif tokens[i] in ')}]':
                    depth -= 1
                i += 1
            stmt = []
            i += 1
            continue
        stmt.append(t)
        i += 1
    return names, directives


EXTERNAL = 'external'
USING = 'using '
_headers = {}


def local_header_names(path):
    """The names a header beside the sources declares (test support headers, src/ internals):
    files that include the same header agree on them, files with another one may not."""
    if path not in _headers:
        _headers[path] = {}  # also what a cycle of includes sees
        try:
            text = open(path, encoding='utf-8', errors='replace').read()
        except OSError:
            return {}
        code, _, _ = strip(text)
        names = declared_names(TOKEN.findall(code), header=path)[0]
        merge(names, local_includes(path, text))
        _headers[path] = names
    return _headers[path]


def merge(names, more):
    for name, meaning in more.items():
        old = names.get(name)
        if old is not None and (old == EXTERNAL or old.startswith(USING)) and meaning != EXTERNAL:
            # A definition or a using-declaration of what the header declares: the header's.
            names[name] = meaning
        elif name in names and old != meaning:
            names[name] = None
        else:
            names.setdefault(name, meaning)


def local_includes(path, text):
    """The names of the headers that `path` includes from beside itself."""
    names = {}
    folder = os.path.dirname(path)
    for inc in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
        h = os.path.normpath(os.path.join(folder, inc))
        if os.path.isfile(h):
            merge(names, local_header_names(h))
    return names


def scan(path):
    try:
        text = open(path, encoding='utf-8', errors='replace').read()
    except OSError:
        return None
    code, defines, define_before_include = strip(text)
    names, directives = declared_names(TOKEN.findall(code))
    for d in defines:
        names['#' + d] = None
    # Headers found beside the file (not the public include/ folders, which every file may
    # include): their names are part of the file's.
    merge(names, local_includes(path, text))
    return names, frozenset(directives), define_before_include


def clashes(a, b):
    for name, meaning in a.items():
        if name in b and (meaning is None or b[name] != meaning):
            return True
    return False


def main():
    src, dst, batch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    renamed = set(filter(None, (sys.argv[4] if len(sys.argv) > 4 else '').split(',')))
    targets = {}
    for line in open(src):
        line = line.rstrip('\n')
        if line:
            target, source = line.split('\t')
            targets.setdefault(target, []).append(source)
    out = []
    for target, sources in targets.items():
        groups = []  # [directives, [names...], [sources]]
        for source in sorted(sources):
            scanned = scan(source)
            if scanned is None or scanned[2]:
                # A define that must come before the includes: the file stays on its own.
                out.append((target, source, 'solo'))
                continue
            names, directives, _ = scanned
            names = {k: v for k, v in names.items() if k not in renamed}
            for g in groups:
                if g[0] == directives and len(g[2]) < batch and not any(
                        clashes(names, other) for other in g[1]):
                    g[1].append(names)
                    g[2].append(source)
                    break
            else:
                groups.append([directives, [names], [source]])
        for k, g in enumerate(groups):
            for source in g[2]:
                out.append((target, source, str(k) if len(g[2]) > 1 else 'solo'))
    with open(dst, 'w') as f:
        for row in out:
            f.write('\t'.join(row) + '\n')


if __name__ == '__main__':
    main()
