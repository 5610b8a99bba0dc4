#!/usr/bin/python3
"""Checks gateway configuration files against docs/config.schema.json.

    python3 scripts/config_schema.py /etc/velquor-beta/gateway/gateway.yaml [more files...]

Prints one line per problem (file, key path, what is wrong) and exits 1 when any file has
one, 0 when all pass. A file may be YAML or JSON (JSON is read as YAML).

YAML is read the way the gateway reads it, not the way most YAML libraries do: keys are
always text as written (`On:` is the key "On", not the boolean true), and a repeated key
in one mapping is an error. Values follow the usual rules (true, 5, 1.5, ~), plain
yes/no/on/off are booleans.

The schema catches misspelt keys, values of the wrong kind and unknown enumeration values
before a file reaches a gateway; `velquor check` remains the full check (references
between names, certificate files, duplicate path patterns).
"""

import json
import sys
from pathlib import Path

import jsonschema
import yaml

REPO = Path(__file__).resolve().parents[1]
SCHEMA_PATH = REPO / "docs" / "config.schema.json"


class _Loader(yaml.SafeLoader):
    """SafeLoader whose mapping keys are the scalar text as written, repeated keys refused."""


def _construct_mapping(loader, node):
    loader.flatten_mapping(node)
    out = {}
    for key_node, value_node in node.value:
        if isinstance(key_node, yaml.ScalarNode):
            key = key_node.value
        else:
            key = loader.construct_object(key_node, deep=True)
        if key in out:
            raise yaml.constructor.ConstructorError(
                None, None, f"mapping key {json.dumps(key)} already defined", key_node.start_mark)
        out[key] = loader.construct_object(value_node, deep=True)
    return out


_Loader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, _construct_mapping)


def load_yaml(text):
    """The document of a YAML (or JSON) text, as the gateway's decoder sees its keys."""
    return yaml.load(text, Loader=_Loader)


_validator = None


def validator():
    global _validator
    if _validator is None:
        schema = json.loads(SCHEMA_PATH.read_text())
        _validator = jsonschema.Draft202012Validator(schema)
    return _validator


def _message(error):
    # A pattern's own wording (the keyword editors show too) rather than the regular expression.
    if error.validator == "pattern" and "patternErrorMessage" in error.schema:
        return f"{error.instance!r} is {error.schema['patternErrorMessage']}"
    return error.message


def problems(document):
    """The schema's complaints about a decoded document, as "path: message" lines."""
    errors = sorted(validator().iter_errors(document), key=lambda e: [str(p) for p in e.absolute_path])
    return [f"{'.'.join(str(p) for p in e.absolute_path) or '(document)'}: {_message(e)}" for e in errors]


def text_problems(text):
    """The complaints about a YAML or JSON text; a syntax error is one complaint."""
    try:
        document = load_yaml(text)
    except yaml.YAMLError as exc:
        return [f"(document): not readable as YAML: {exc}".replace("\n", " ")]
    return problems(document)


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    failed = False
    for name in argv:
        try:
            text = Path(name).read_text()
        except OSError as exc:
            print(f"{name}: {exc.strerror}")
            failed = True
            continue
        found = text_problems(text)
        for line in found:
            print(f"{name}: {line}")
        failed = failed or bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
