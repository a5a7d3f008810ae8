#!/usr/bin/env python3
"""Writes a sample Codex home: a few sessions of today, in the form Codex
serialises its rollout files and its prompt history.

  sample-codex-home.py DIR            write DIR/history.jsonl and DIR/sessions/...
  sample-codex-home.py DIR --live N   then keep adding a turn every N seconds
                                      to one session (until interrupted)

Paths inside the sessions are made-up repositories under /work; nothing of
the real machine is read.
"""
import argparse
import json
import os
import random
import signal
import sys
import time
import uuid
from datetime import datetime, timedelta, timezone


def uuid7():
    ms = int(time.time() * 1000)
    rand = random.getrandbits(74)
    value = (ms << 80) | (0x7 << 76) | ((rand >> 62) << 64) | (0b10 << 62) | (rand & ((1 << 62) - 1))
    return str(uuid.UUID(int=value))


def stamp(t):
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def dump(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Rollout:
    """One rollout file; `now` advances as lines are written."""

    def __init__(self, home, start, cwd, source="cli"):
        self.id = uuid7()
        local = start.astimezone()
        day = os.path.join(home, "sessions", local.strftime("%Y"), local.strftime("%m"), local.strftime("%d"))
        os.makedirs(day, mode=0o700, exist_ok=True)
        self.path = os.path.join(day, "rollout-%s-%s.jsonl" % (local.strftime("%Y-%m-%dT%H-%M-%S"), self.id))
        self.now = start
        self.cwd = cwd
        self.total = {"input_tokens": 0, "cached_input_tokens": 0, "output_tokens": 0,
                      "reasoning_output_tokens": 0, "total_tokens": 0}
        self.turns = 0
        self.line("session_meta", {
            "id": self.id, "timestamp": stamp(start), "cwd": cwd, "originator": "codex_cli_rs",
            "cli_version": "0.98.0", "source": source, "model_provider": "openai",
            "base_instructions": {"text": "You are Codex, a coding agent. " * 40},
            "git": {"commit_hash": "%040x" % random.getrandbits(160), "branch": "main",
                    "repository_url": "git@example.com:team/%s.git" % os.path.basename(cwd)},
        })

    def line(self, kind, payload, step=0.4):
        self.now += timedelta(seconds=step)
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(dump({"timestamp": stamp(self.now), "type": kind, "payload": payload}) + "\n")

    def event(self, payload, step=0.4):
        self.line("event_msg", payload, step)

    def item(self, payload, step=0.4):
        self.line("response_item", payload, step)

    def tokens(self, inp, cached, out, reasoning):
        last = {"input_tokens": inp, "cached_input_tokens": cached, "output_tokens": out,
                "reasoning_output_tokens": reasoning, "total_tokens": inp + out}
        for k in self.total:
            self.total[k] += last[k]
        info = {"total_token_usage": dict(self.total), "last_token_usage": last, "model_context_window": 272000}
        limits = {"primary": {"used_percent": random.randint(1, 40), "window_minutes": 300, "resets_in_seconds": 9000}}
        self.event({"type": "token_count", "info": info, "rate_limits": limits})

    def exec_call(self, cmd, output, exit_code=0):
        call_id = "call_" + uuid.uuid4().hex[:24]
        self.item({"type": "function_call", "name": "exec_command",
                   "arguments": dump({"cmd": cmd, "workdir": self.cwd}), "call_id": call_id})
        body = "Chunk ID: %s\nWall time: 0.8 seconds\nProcess exited with code %d\nOutput:\n%s" % (
            uuid.uuid4().hex[:6], exit_code, output)
        self.item({"type": "function_call_output", "call_id": call_id, "output": body}, step=1.2)

    def turn(self, prompt, commands, patch_file=None, search=None):
        self.turns += 1
        turn_id = uuid7()
        started = self.now
        self.line("turn_context", {
            "turn_id": turn_id, "cwd": self.cwd, "current_date": self.now.astimezone().strftime("%Y-%m-%d"),
            "timezone": "UTC", "approval_policy": "on-request", "sandbox_policy": {"type": "workspace-write"},
            "model": "gpt-5.2-codex", "collaboration_mode": {"mode": "default", "settings": {}},
            "effort": "medium", "summary": "auto"})
        self.event({"type": "task_started", "turn_id": turn_id, "started_at": int(self.now.timestamp()),
                    "model_context_window": 272000, "collaboration_mode_kind": "default"})
        self.item({"type": "message", "role": "user", "content": [{"type": "input_text", "text": prompt}]})
        self.event({"type": "user_message", "message": prompt, "local_images": [], "text_elements": []})
        self.item({"type": "reasoning", "summary": [], "encrypted_content": "gAAAA" + uuid.uuid4().hex * 40}, step=2)
        for cmd, out, code in commands:
            self.exec_call(cmd, out, code)
            self.tokens(random.randint(8000, 30000), random.randint(0, 6000), random.randint(200, 2500),
                        random.randint(0, 900))
        if search:
            self.item({"type": "web_search_call", "status": "completed",
                       "action": {"type": "search", "query": search}})
            self.event({"type": "web_search_end", "call_id": "ws_" + uuid.uuid4().hex[:16], "query": search,
                        "action": {"type": "search", "query": search}})
        if patch_file:
            call_id = "call_" + uuid.uuid4().hex[:24]
            diff = "@@ -1,3 +1,4 @@\n import os\n+import logging\n \n def main():\n"
            self.item({"type": "custom_tool_call", "status": "completed", "call_id": call_id, "name": "apply_patch",
                       "input": "*** Begin Patch\n*** Update File: %s\n%s*** End Patch\n" % (patch_file, diff)})
            self.event({"type": "patch_apply_end", "call_id": call_id, "turn_id": turn_id,
                        "stdout": "Success. Updated the following files:\nM %s\n" % patch_file, "stderr": "",
                        "success": True, "status": "completed",
                        "changes": {os.path.join(self.cwd, patch_file):
                                    {"type": "update", "unified_diff": diff, "move_path": None}}})
        answer = "Done: %s" % prompt.lower()
        self.item({"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": answer}]})
        self.event({"type": "agent_message", "message": answer})
        self.tokens(random.randint(8000, 30000), random.randint(0, 6000), random.randint(200, 2500), 0)
        self.event({"type": "task_complete", "turn_id": turn_id, "last_agent_message": answer,
                    "completed_at": int(self.now.timestamp()),
                    "duration_ms": int((self.now - started).total_seconds() * 1000)})


SESSIONS = [
    ("/work/shop-api", [
        ("Add pagination to the orders endpoint", [
            ("rg -n \"def list_orders\" src", "src/orders/views.py:41:def list_orders(request):", 0),
            ("pytest tests/orders -q", "12 passed in 1.84s", 0)], "src/orders/views.py", None),
        ("Why does the CI lint step fail?", [
            ("npm run lint", "src/app.ts:14:7  error  'x' is assigned a value but never used", 1)], None,
         "eslint no-unused-vars ignore pattern"),
    ]),
    ("/work/infra", [
        ("Bump the base image and rebuild", [
            ("docker build -t infra:dev .", "Successfully built 4f1c2ab", 0),
            ("git commit -am \"Bump base image\"", "[main 8e1f0c2] Bump base image", 0)], "Dockerfile", None),
    ]),
    ("/work/notes-app", [
        ("Write a test for the markdown export", [
            ("cat src/export.py", "def export(note): ...", 0),
            ("pytest -k export", "1 passed in 0.31s", 0)], "tests/test_export.py", None),
    ]),
]

LIVE_PROMPTS = [
    "Refactor the retry helper", "Add a changelog entry", "Explain the failing migration",
    "Speed up the slow integration test", "Rename the config flag",
]


def write_history(home, session_id, t, text):
    with open(os.path.join(home, "history.jsonl"), "a", encoding="utf-8") as f:
        f.write(dump({"session_id": session_id, "ts": int(t.timestamp()), "text": text}) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dir")
    p.add_argument("--live", type=float, default=0, help="seconds between new turns (0: none)")
    args = p.parse_args()
    os.makedirs(args.dir, mode=0o700, exist_ok=True)

    now = datetime.now(timezone.utc)
    midnight = now.astimezone().replace(hour=0, minute=0, second=0, microsecond=0)
    # Sessions spread over the earlier part of today (at least a few minutes
    # ago, never before local midnight).
    span = max((now - midnight).total_seconds() - 300, 60)
    for i, (cwd, turns) in enumerate(SESSIONS):
        start = now - timedelta(seconds=span * (len(SESSIONS) - i) / (len(SESSIONS) + 1)) - timedelta(seconds=120)
        if start < midnight:
            start = midnight + timedelta(seconds=5 + i)
        r = Rollout(args.dir, start, cwd)
        for prompt, commands, patch, search in turns:
            write_history(args.dir, r.id, r.now, prompt)
            r.turn(prompt, commands, patch, search)
    # A prompt sent from a session whose rollout file is gone.
    write_history(args.dir, uuid7(), now - timedelta(seconds=60), "Summarise yesterday's review comments")
    print("sample Codex home written to %s" % args.dir, flush=True)

    if args.live <= 0:
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    live = Rollout(args.dir, datetime.now(timezone.utc), "/work/shop-api", source="vscode")
    try:
        while True:
            time.sleep(args.live)
            prompt = random.choice(LIVE_PROMPTS)
            live.now = datetime.now(timezone.utc)
            write_history(args.dir, live.id, live.now, prompt)
            live.turn(prompt, [("pytest -q", "%d passed" % random.randint(5, 60), 0)],
                      random.choice([None, "src/retry.py"]))
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
