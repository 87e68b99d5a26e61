#!/usr/bin/env python3
# Renders Home Assistant discovery templates the way it does, in Jinja2's immutable sandbox with the
# state's payload as value and value_json: reads [{"template": T, "payload": P}, ...] from the file
# named by the first argument and prints the rendered text of each, as a JSON array.
import json
import sys

from jinja2.sandbox import ImmutableSandboxedEnvironment

env = ImmutableSandboxedEnvironment()
with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
rendered = []
for case in cases:
    payload = case["payload"]
    template = env.from_string(case["template"])
    rendered.append(template.render(value=payload, value_json=json.loads(payload)))
json.dump(rendered, sys.stdout)
