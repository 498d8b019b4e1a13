#!/usr/bin/env python3
"""Fails when docs/reference.md does not name, in a `code span`, every
configuration key the daemons read and every Redis name (key, hash field, list,
channel, JSON member) they use. The names are collected from the sources, so a
key added to the code without a line in the reference fails here.

    check_reference.py SOURCE_DIR
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")


def sources(folder):
    return [(p, p.read_text()) for p in sorted((root / folder).glob("*.cpp")) + sorted((root / folder).glob("*.h"))]


def strip_comments(text):
    return re.sub(r"//[^\n]*", "", text)


found = {}  # name -> (kind, where)


def collect(kind, folder, pattern, group=1):
    for path, text in sources(folder):
        for m in re.finditer(pattern, strip_comments(text)):
            found.setdefault(m.group(group), (kind, path.relative_to(root)))


# Configuration keys read through iniparser: "section:key".
collect("configuration key", "volume_daemon", r'(?:iniparser_get\w+|ini_get_string|config_ini_string|config_ini_int|config_ini_value)\([^;]*?"([a-z_]+:[a-z_]+)"')
# button_daemon's own parsers compare the start of a line with the key.
collect("configuration key", "button_daemon", r'str(?:n)?casecmp\(\s*\w+\s*,\s*"([^"]+)"')
# Redis commands with the key in the format, and hash fields.
redis_command = r'"(?:HSet|HSET|LPUSH|RPUSH|BRPOP|PUBLISH|SUBSCRIBE)\s+([A-Za-z_][\w-]*)'
for folder in ("volume_daemon", "button_daemon", "common"):
    collect("Redis name", folder, redis_command)
    collect("Redis hash field", folder, r'"(?:HSet|HSET)\s+[\w-]+\s+([A-Za-z_]\w*)')
    # Lists and channels named by constants that a "%s" format takes.
    collect("Redis name", folder, r'const char\*\s+\w+_(?:list|channel|hash)\s*=\s*"([^"\n]+)"')
    # Members of the JSON payloads read from Redis.
    collect("JSON member", folder, r'(?:cJSON_GetObjectItem|json_string_member)\([^,]+,\s*"([^"]+)"')

counts = {}
for kind, _ in found.values():
    counts[kind] = counts.get(kind, 0) + 1
# A pattern that stopped matching must not make the check pass vacuously.
expected_at_least = {"configuration key": 7, "Redis name": 6, "Redis hash field": 2, "JSON member": 4}
broken = [k for k, n in expected_at_least.items() if counts.get(k, 0) < n]
if broken:
    print(f"check_reference: the sources gave too few names ({counts}); the patterns here need updating", file=sys.stderr)
    sys.exit(1)

reference = (root / "docs" / "reference.md").read_text()
spans = re.findall(r"`([^`\n]+)`", reference)
missing = []
for name, (kind, where) in sorted(found.items()):
    token = re.compile(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])")
    if not any(token.search(span) for span in spans):
        missing.append(f"  {kind} {name!r} (used in {where})")

print(f"{len(found)} names from the sources: " + ", ".join(sorted(found)))
if missing:
    print("docs/reference.md does not name:\n" + "\n".join(missing), file=sys.stderr)
    sys.exit(1)
