#!/usr/bin/env python3
# Home Assistant's view of MQTT discovery: each entity's state from the retained payloads, its
# templates rendered in Jinja2's immutable sandbox with the payload as value and value_json, as
# Home Assistant renders them. Reads {"retained": {topic: payload}, "entities": [{"component": C,
# "config": {...}}]} from the file named by the first argument and prints each entity's state as a
# JSON array: "unavailable", the sensor's text, or a binary sensor's "on", "off" or "unknown".
import json
import sys

from jinja2.sandbox import ImmutableSandboxedEnvironment

env = ImmutableSandboxedEnvironment()


def render(template, payload):
    if template is None:
        return payload
    try:
        value_json = json.loads(payload)
    except ValueError:
        value_json = None
    return env.from_string(template).render(value=payload, value_json=value_json)


def available(config, retained):
    entries = config.get("availability")
    if entries is None and "availability_topic" in config:
        entries = [{"topic": config["availability_topic"]}]
    if not entries:
        return True
    # a topic that sent nothing yet is not available
    seen = []
    for entry in entries:
        payload = retained.get(entry["topic"])
        if payload is None:
            seen.append(False)
            continue
        text = render(entry.get("value_template"), payload)
        seen.append(text == entry.get("payload_available", config.get("payload_available", "online")))
    if config.get("availability_mode", "latest") == "any":
        return any(seen)
    if config.get("availability_mode", "latest") == "all":
        return all(seen)
    return seen[-1]


def state(component, config, retained):
    if not available(config, retained):
        return "unavailable"
    payload = retained.get(config["state_topic"])
    if payload is None:
        return "unknown"
    text = render(config.get("value_template"), payload)
    if component == "binary_sensor":
        if text == config.get("payload_on", "ON"):
            return "on"
        if text == config.get("payload_off", "OFF"):
            return "off"
        return "unknown"
    return "unknown" if text == "None" else text


with open(sys.argv[1], encoding="utf-8") as f:
    view = json.load(f)
json.dump([state(e["component"], e["config"], view["retained"]) for e in view["entities"]],
          sys.stdout)
