// A stop signal ends the loopback host the way closing the window ends the window host: the
// running work is told to stop and heard to end, every command gets its reply, and what the
// work wrote is whole.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";
import { sessionKey, startHost } from "./support.mjs";
import { modelFiles } from "./ai-support.mjs";

const WORDS = "apples budget travel orchard finance holiday trains hotels forecast autumn income costs".split(" ");

function documents(count) {
  const files = {};
  for (let i = 0; i < count; i++)
    files[`Desktop/docs/doc-${i}.txt`] = Array.from({ length: 120 }, (_, j) => WORDS[(i * 5 + j) % WORDS.length]).join(" ");
  return files;
}

/** The host's event stream as the page reads it: every message, parsed, in order. */
function openEvents(host, key) {
  const messages = [];
  let onMessage = () => {};
  const ready = new Promise((resolve, reject) => {
    const req = http.get(
      { host: "127.0.0.1", port: host.port, path: `/events?session=${key}`, headers: { Host: `127.0.0.1:${host.port}` } },
      (res) => {
        let buffer = "";
        res.setEncoding("utf8");
        res.on("data", (d) => {
          buffer += d;
          let end;
          while ((end = buffer.indexOf("\n\n")) >= 0) {
            const frame = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            if (frame.startsWith("event: ready")) resolve();
            const data = frame.split("\n").find((l) => l.startsWith("data: "));
            if (data && !frame.startsWith("event: ready")) {
              messages.push(JSON.parse(data.slice(6)));
              onMessage();
            }
          }
        });
        res.on("error", () => {});
      },
    );
    req.on("error", reject);
  });
  return {
    ready,
    messages,
    until(pred) {
      return new Promise((resolve) => {
        const check = () => {
          if (messages.some(pred)) resolve();
        };
        onMessage = check;
        check();
      });
    },
  };
}

function invoke(host, key, name, args) {
  const h = `127.0.0.1:${host.port}`;
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port: host.port,
        method: "POST",
        path: `/ipc/${name}`,
        headers: { Host: h, Origin: `http://${h}`, "X-QV-Session": key, "Content-Type": "application/json" },
      },
      (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (body += d));
        res.on("end", () => resolve(JSON.parse(body)));
      },
    );
    req.on("error", reject);
    req.end(JSON.stringify(args));
  });
}

function jsonFilesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) out.push(...jsonFilesUnder(p));
    else if (name.endsWith(".json")) out.push(p);
  }
  return out;
}

for (const signal of ["SIGTERM", "SIGINT"]) {
  test(`${signal} during a build and a content search stops the program gracefully`, async () => {
    const host = await startHost({
      files: { ".quorrelin/config/onboarding_done/": "", ...modelFiles(), ...documents(3000) },
    });
    const exited = new Promise((resolve) => host.child.once("exit", (code, sig) => resolve({ code, sig })));
    try {
      const key = await sessionKey(host);
      const events = openEvents(host, key);
      await events.ready;
      const root = path.join(host.home, "Desktop", "docs");
      const built = await invoke(host, key, "build_vector_index", { root });
      assert.equal(built.ok, true, JSON.stringify(built));
      // A content search that reads the whole system's shared files: still running at the signal.
      const search = invoke(host, key, "search_file_content", { root: "/usr", pattern: "no such text anywhere 7c1f" }).catch(
        (e) => ({ lost: e.message }),
      );
      // The build is past its scan, writing.
      const writing = events.until((m) => m.event === "index-progress" && m.payload.phase !== "scan" && m.payload.processed > 0);
      const early = await Promise.race([writing.then(() => null), exited]);
      assert.equal(early, null, `ended before the signal: ${host.output().stderr}`);
      process.kill(host.pid, signal);
      const { code, sig } = await exited;
      assert.deepEqual({ code, sig }, { code: 0, sig: null }, host.output().stderr);
      assert.doesNotMatch(host.output().stderr, /still running after/);

      const finals = events.messages.filter((m) => m.event === "index-progress" && m.payload.finished);
      assert.equal(finals.length, 1, JSON.stringify(finals));
      // The search was answered before the end, one way or the other.
      const answered = await search;
      assert.equal(typeof answered.ok, "boolean", JSON.stringify(answered));

      // The index database is whole, and so is every store.
      const check = execFileSync("python3", [
        "-c",
        "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('pragma integrity_check').fetchone()[0])",
        path.join(root, ".quorrelin_vectors.db"),
      ]);
      assert.equal(check.toString().trim(), "ok");
      for (const f of jsonFilesUnder(path.join(host.home, ".quorrelin"))) JSON.parse(readFileSync(f, "utf8"));
    } finally {
      await host.stop();
    }
  });
}
