// A second opinion on the command frames of the whole-system tests. The
// daemon and the simulator were written side by side, so a byte layout both
// get wrong would pass every test; here a command-class parser of another
// controller, written apart from both, reads every distinct frame the daemon
// sent to a simulated node and every frame a node sent back, as the simulator
// recorded them (ZW_SIM_RECORD). A frame it refuses as malformed, reads as
// another class or command, or cannot write back byte for byte, fails the
// test, unless it is one of the known limits below.
//
// usage: node oracle.mjs --records DIR [--sim ZIPGW_SIM] [--tests NAME,...] [--report FILE]
//                        [--expect-failures]
//   DIR/NAME.frames are the records of the tests named (absent: the test was
//   not part of this run). With --sim the script also runs a small exercise
//   of its own (every class's Report of the simulator's "full" set), so that
//   the hook and the reports are checked even when the other tests were
//   filtered out.
//   With --expect-failures every frame of the records must fail (a fixture
//   of faulty frames shows that the checks catch them).

import { spawn } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

// What the other parser cannot be asked to agree with, each with its reason.
// `cc` and `cmd` name the frame's class and command; `dir` "rx" (sent by the
// daemon) or "tx" (sent by a node), both when absent. A limit applies only
// when its test holds: `accept(frame, back)` on the hex of the frame and of
// the parser's write-back, or `sameReading`: the write-back, read again, reads
// as the frame did (the parser wrote the same fields in another encoding),
// with `fits(frame)` telling that the frame holds no byte the reading skipped.
// `refused` marks limits where the parser rejects the frame outright, `match`
// a text its refusal must hold.
const byteAt = (hex, i) => parseInt(hex.slice(2 * i, 2 * i + 2), 16);
// The size bits (0-2) of a precision/scale/size byte.
const sizeAt = (hex, i) => byteAt(hex, i) & 0x07;
const appends = (tail) => (frame, back) => back === frame + tail;
const unreadable = (cc, cmd, what) => ({
    cc, cmd, refused: true, match: "deserialization not implemented",
    reason: `the parser has no reader for ${what} (it only writes it)`,
});
const knownLimits = [
    // Commands it cannot read at all.
    unreadable(0x44, 0x01, "Thermostat Fan Mode Set"),
    unreadable(0x60, 0x0e, "Multi Channel Aggregated Members Get"),
    unreadable(0x62, 0x01, "Door Lock Operation Set"),
    unreadable(0x62, 0x04, "Door Lock Configuration Set"),
    unreadable(0x66, 0x01, "Barrier Operator Set"),
    unreadable(0x66, 0x06, "Barrier Operator Event Signaling Set"),
    unreadable(0x66, 0x07, "Barrier Operator Event Signaling Get"),
    unreadable(0x72, 0x06, "Manufacturer Specific Device Specific Get"),
    unreadable(0x7a, 0x06, "Firmware Update Meta Data Report (a fragment)"),
    {
        cc: 0x33, cmd: 0x05, dir: "rx", refused: true, match: "Cannot set properties of undefined",
        reason: "the parser's reader of Switch Color Set fails on its own state (a TypeError) before it reads a byte",
    },
    // Fields of later versions that it writes back with their defaults.
    {
        cc: 0x25, cmd: 0x01, dir: "rx", accept: appends("ff"),
        reason: "the parser writes the duration (0xFF, default) that a Binary Switch Set may leave out from version 2",
    },
    {
        cc: 0x71, cmd: 0x04, dir: "rx", accept: appends("00"),
        reason: "the parser writes the event of a Notification Get even when it is 0, which the daemon leaves out",
    },
    {
        cc: 0x71, cmd: 0x04, dir: "rx", accept: (frame, back) => back === frame.slice(0, 4) + "00" + frame.slice(6),
        reason: "the parser's Notification Get carries no V1 alarm type beside a notification type (it writes 0)",
    },
    {
        cc: 0x7a, cmd: 0x03, dir: "rx", accept: appends("00"),
        reason: "the parser writes the activation byte (version 4) after the fragment size, where the daemon stops",
    },
    {
        cc: 0x7a, cmd: 0x02, dir: "tx", accept: appends("ff00"),
        reason: "the parser writes a hardware version (0xFF, unknown) and the flags of later versions after the " +
                "maximum fragment size",
    },
    {
        cc: 0x7a, cmd: 0x04, dir: "tx", accept: appends("00"),
        reason: "the parser writes the flags byte of later versions after the status",
    },
    {
        cc: 0x63, cmd: 0x05, dir: "tx", accept: (frame, back) => frame.length === 6 && back === frame + "00" + frame.slice(4),
        reason: "the parser writes the extended number of users (version 2) after the number of users",
    },
    {
        cc: 0x20, cmd: 0x03, dir: "tx",
        accept: (frame, back) => frame.length === 6 &&
            back === frame.slice(0, 4) + (frame.slice(4) === "ff" ? "63" : frame.slice(4)) + "fefe",
        reason: "the parser writes a Basic Report with target value and duration (unknown) whatever the " +
                "version, and reads the value 0xFF (on) as 99",
    },
    {
        // 71 05 V1-type V1-level reserved status type event properties
        cc: 0x71, cmd: 0x05, dir: "tx",
        accept: (frame, back) => frame.length === 18 && back === "7105000000ff" + frame.slice(12),
        reason: "the parser writes neither V1 alarm type nor level (it reads them) and writes the status 0xFF " +
                "whatever it read",
    },
    {
        // 59 03 flags group: the group does not count in list mode
        cc: 0x59, cmd: 0x03, dir: "rx",
        accept: (frame, back) => frame.length === 8 && (parseInt(frame.slice(4, 6), 16) & 0x40) !== 0 &&
            back === frame.slice(0, 6) + "00",
        reason: "the parser writes group 0 in an Association Group Info Get of list mode, where the group is ignored",
    },
    {
        cc: 0x26, cmd: 0x04, dir: "rx",
        accept: (frame, back) => frame.length === 12 && frame.slice(10) === "00" &&
            back === frame.slice(0, 4) + (parseInt(frame.slice(4, 6), 16) & ~0x18).toString(16).padStart(2, "0") +
                     frame.slice(6, 10),
        reason: "the parser neither reads nor writes the secondary switch of version 3 (inc/dec bits and step " +
                "size), which the daemon sends as none and 0",
    },
    {
        cc: 0x26, cmd: 0x07, dir: "tx", accept: (frame, back) => frame.endsWith("00") && back === frame.slice(0, -2),
        reason: "the parser neither reads nor writes the secondary switch type (version 3), which the node sends " +
                "as 0 (none)",
    },
    {
        cc: 0x8e, cmd: 0x03, dir: "tx", accept: (frame, back) => frame.endsWith("00") && back === frame.slice(0, -2),
        reason: "the parser leaves out the marker of a Multi Channel Association Report when no member has an endpoint",
    },
    {
        // 59 06 group length commands
        cc: 0x59, cmd: 0x06, dir: "tx",
        accept: (frame, back) => frame.length === 8 + 2 * byteAt(frame, 3) && back === frame + "00",
        reason: "the parser writes a stray zero byte after the command list of an Association Group Command List Report",
    },
    {
        // 70 04 parameter flags+size value: with the default bit the value does not count
        cc: 0x70, cmd: 0x04, dir: "rx",
        accept: (frame, back) => (byteAt(frame, 3) & 0x80) !== 0 && frame.length === 8 + 2 * (byteAt(frame, 3) & 0x07) &&
            back === frame.slice(0, 6) + "8100",
        reason: "the parser writes a Configuration Set that restores the default with a value of one byte, whatever the size",
    },
    // The same fields in another encoding: the frame holds exactly what its
    // size fields say, and the parser's write-back reads as the frame did.
    ...[
        [0x31, 0x05, (f) => f.length === 2 * (4 + sizeAt(f, 3)), "a sensor value in the fewest bytes and decimals that hold it"],
        [0x32, 0x02, (f) => [4, 6, 6 + sizeAt(f, 3)].map((n) => 2 * (n + sizeAt(f, 3))).includes(f.length),
         "a meter value in the fewest bytes that hold it"],
        [0x43, 0x03, (f) => f.length === 2 * (4 + sizeAt(f, 3)), "a setpoint in the fewest bytes and decimals that hold it"],
        [0x43, 0x0a, (f) => f.length > 8 && f.length === 2 * (5 + sizeAt(f, 3) + sizeAt(f, 4 + sizeAt(f, 3))),
         "setpoint limits in the fewest bytes and decimals that hold them"],
        [0x40, 0x05, (f) => f.length <= 2 * 6, "the supported thermostat modes as a bit mask of four bytes"],
        [0x43, 0x05, (f) => f.length <= 2 * 5, "the supported setpoint types as a bit mask without trailing zero bytes"],
    ].map(([cc, cmd, fits, what]) => ({ cc, cmd, dir: "tx", fits, sameReading: true, reason: `the parser writes ${what}` })),
];

// The parser's names for the few classes the simulator names otherwise.
const classAliases = new Map([
    ["Switch Color", "Color Switch"],
    ["Association Group Info", "Association Group Information"],
]);

function parseArgs(argv) {
    const args = { tests: [], records: null, sim: null, report: null, expectFailures: false };
    for (let i = 2; i < argv.length; i++) {
        const a = argv[i], v = argv[i + 1];
        if (a === "--expect-failures") {
            args.expectFailures = true;
            continue;
        }
        if (a === "--records") args.records = v;
        else if (a === "--sim") args.sim = v;
        else if (a === "--report") args.report = v;
        else if (a === "--tests") args.tests = v ? v.split(",").filter(Boolean) : [];
        else throw new Error(`unknown argument ${a}`);
        i++;
    }
    if (!args.records) throw new Error("--records DIR is needed");
    return args;
}

// One record line: rx|tx, node, endpoint, class name, versions, bytes.
function parseLine(line) {
    const f = line.split("\t");
    if (f.length !== 6 || !/^(rx|tx)$/.test(f[0]) || !/^([0-9a-f]{2})+$/.test(f[5]))
        return null;
    const versions = new Map();
    if (f[4] !== "-") {
        for (const cell of f[4].split(",")) {
            const [cc, v] = cell.split(":");
            versions.set(parseInt(cc, 16), Number(v));
        }
    }
    return { dir: f[0], node: Number(f[1]), endpoint: Number(f[2]), simClass: f[3], versions, hex: f[5] };
}

function readRecords(file) {
    const frames = [];
    let bad = 0;
    for (const line of fs.readFileSync(file, "utf8").split("\n")) {
        if (!line || line.startsWith("#")) continue;
        const r = parseLine(line);
        if (r) frames.push(r);
        else bad++;
    }
    return { frames, bad };
}

function contextFor(frame) {
    const ownNodeId = 1;
    return {
        // The daemon's frames come from the controller, the simulator's from the node.
        sourceNodeId: frame.dir === "rx" ? ownNodeId : frame.node,
        ownNodeId,
        homeId: 0x0c0ffee0,
        frameType: "singlecast",
        securityManager: undefined,
        securityManager2: undefined,
        securityManagerLR: undefined,
        getDeviceConfig: () => undefined,
        getHighestSecurityClass: () => undefined,
        hasSecurityClass: () => false,
        setSecurityClass: () => {},
        // The write-back takes the layout of the version the node has.
        getSupportedCCVersion: (cc) => frame.versions.get(cc) ?? 1,
    };
}

function hexOf(bytes) {
    return Buffer.from(bytes).toString("hex");
}

function reading(cc, ctx) {
    let text = cc.constructor.name;
    try {
        const entry = cc.toLogEntry(ctx);
        if (entry && entry.message && Object.keys(entry.message).length > 0)
            text += " " + JSON.stringify(entry.message);
    } catch {
        // A reading without its fields still names the command.
    }
    return text;
}

// The reading of bytes, or null when the parser refuses them.
async function readingOf(hex, ctx) {
    try {
        const cc = await CommandClass.parse(Buffer.from(hex, "hex"), ctx);
        return cc.constructor.name === "InvalidCC" ? null : reading(cc, ctx);
    } catch {
        return null;
    }
}

function sameClass(simClass, ccId) {
    if (simClass === "-") return true;
    return (classAliases.get(simClass) ?? simClass) === getCCName(ccId);
}

// The verdict on one frame: { status, text }, the status "ok" (read, and
// written back byte for byte), "read" (read; the parser does not write the
// command), "known" (a known limit) or "fail".
async function judge(frame) {
    const bytes = Buffer.from(frame.hex, "hex");
    const ctx = contextFor(frame);
    const cls = bytes[0], cmd = bytes.length > 1 ? bytes[1] : undefined;
    const limit = async (refused, back, read, why) => {
        for (const k of knownLimits) {
            if (k.cc !== cls || k.cmd !== cmd || (k.dir ?? frame.dir) !== frame.dir || !!k.refused !== refused)
                continue;
            if (k.match && !(why ?? "").includes(k.match))
                continue;
            if (k.accept && !k.accept(frame.hex, back))
                continue;
            if (k.fits && !k.fits(frame.hex))
                continue;
            if (k.sameReading && (back === null || (await readingOf(back, ctx)) !== read))
                continue;
            return k;
        }
        return undefined;
    };
    let cc;
    try {
        cc = await CommandClass.parse(bytes, ctx);
    } catch (e) {
        const k = await limit(true, null, null, e.message);
        return k ? { status: "known", text: `refused (${e.message}): ${k.reason}` }
                 : { status: "fail", text: `refused: ${e.message}` };
    }
    if (cc instanceof InvalidCC || cc.constructor.name === "InvalidCC") {
        const why = cc.reason !== undefined ? ` (${cc.reason})` : "";
        const k = await limit(true, null, null, "malformed");
        return k ? { status: "known", text: `refused as malformed${why}: ${k.reason}` }
                 : { status: "fail", text: `refused as malformed${why}` };
    }
    const read = reading(cc, ctx);
    // The parser leaves the bytes it took for no field as the payload, e.g.
    // a parameter after a Get that has none.
    if (cc.payload && cc.payload.length > 0)
        return { status: "fail", text: `${read}; bytes read as no field` };
    if (cc.ccId !== cls || (cmd !== undefined && cc.ccCommand !== cmd))
        return { status: "fail", text: `read as class ${cc.ccId} command ${cc.ccCommand}: ${read}` };
    if (!sameClass(frame.simClass, cc.ccId))
        return { status: "fail", text: `the simulator took class ${cls.toString(16)} for "${frame.simClass}", ` +
                                       `the reader for "${getCCName(cc.ccId)}": ${read}` };
    let back;
    try {
        back = hexOf(await cc.serialize(ctx));
    } catch (e) {
        const k = await limit(false, null, read);
        return k ? { status: "known", text: `${read}; no write-back (${e.message}): ${k.reason}` }
                 : { status: "fail", text: `${read}; no write-back: ${e.message}` };
    }
    if (back === frame.hex)
        return { status: "ok", text: read };
    // The reader writes only the commands a controller sends and a few
    // reports; for the others it writes the bare class and command. Those are
    // judged by the reading alone.
    if (back === frame.hex.slice(0, 4) && frame.hex.length > 4)
        return { status: "read", text: `${read} (read only: the reader does not write this command)` };
    const k = await limit(false, back, read);
    return k ? { status: "known", text: `${read}; written back as ${back}: ${k.reason}` }
             : { status: "fail", text: `${read}; written back as ${back}, so read as something else` };
}

// The exercise of its own: the simulator with the "full" set on a /24 of its
// own and a port the system chooses, every node's Report of every class sent
// to a socket here.
const exerciseClasses = [
    0x20, 0x25, 0x26, 0x30, 0x31, 0x32, 0x33, 0x40, 0x42, 0x43, 0x44, 0x45, 0x59, 0x5b, 0x5c, 0x5e,
    0x60, 0x62, 0x63, 0x66, 0x70, 0x71, 0x72, 0x73, 0x7a, 0x80, 0x84, 0x85, 0x86, 0x8e, 0x94, 0x98,
];

function waitFor(pred, ms, what) {
    const deadline = Date.now() + ms;
    return new Promise((resolve, reject) => {
        const tick = () => {
            const v = pred();
            if (v) return resolve(v);
            if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
            setTimeout(tick, 20);
        };
        tick();
    });
}

async function exercise(simPath, recordFile) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zw-oracle-"));
    const ctlPath = path.join(dir, "control");
    fs.rmSync(recordFile, { force: true });
    // Recorded the way the tests' simulators are, through the environment.
    const sim = spawn(simPath, ["--address", "127.66.1.1", "--port", "0", "--profile", "full", "--control", ctlPath],
                      { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ZW_SIM_RECORD: recordFile } });
    let out = "", exited = null;
    sim.stdout.on("data", (d) => { out += d; });
    sim.stderr.on("data", (d) => { out += d; });
    sim.on("exit", (code) => { exited = code ?? -1; });
    const udp = dgram.createSocket("udp4");
    let received = 0;
    udp.on("message", () => { received++; });
    try {
        await new Promise((resolve) => udp.bind(0, "127.0.0.1", resolve));
        await waitFor(() => exited !== null || out.includes("zipgw-sim: control on"), 30000, "the simulator");
        if (exited !== null) throw new Error(`the simulator stopped (${exited}):\n${out}`);
        const ctl = net.connect(ctlPath);
        let answers = "";
        ctl.on("data", (d) => { answers += d; });
        await new Promise((resolve, reject) => { ctl.once("connect", resolve); ctl.once("error", reject); });
        let asked = 0;
        const ask = async (line) => {
            ctl.write(line + "\n");
            asked++;
            await waitFor(() => answers.split("\n").length > asked, 30000, `an answer to "${line}"`);
            return answers.split("\n")[asked - 1];
        };
        const answer = await ask(`dest 127.0.0.1:${udp.address().port}`);
        if (answer !== "ok") throw new Error(`dest refused: ${answer}`);
        let reports = 0;
        for (let node = 2; node <= 11; node++) {
            for (const cc of exerciseClasses) {
                if ((await ask(`report ${node} ${cc.toString(16)}`)) === "ok")
                    reports++;
            }
        }
        // The reports leave on the simulator's own thread after its "ok".
        await waitFor(() => received >= reports, 30000, `${reports} reports`);
        ctl.end();
        return reports;
    } finally {
        udp.close();
        if (exited === null) {
            sim.kill("SIGTERM");
            await waitFor(() => exited !== null, 30000, "the simulator to stop").catch(() => sim.kill("SIGKILL"));
        }
        fs.rmSync(dir, { recursive: true, force: true });
    }
}

let CommandClass, InvalidCC, getCCName;

async function loadReader() {
    try {
        ({ CommandClass, InvalidCC } = await import("@zwave-js/cc"));
        ({ getCCName } = await import("@zwave-js/core"));
    } catch (e) {
        throw new Error(`the reader is not installed beside this script (scripts/deps runs npm ci in ` +
                        `${path.dirname(new URL(import.meta.url).pathname)}): ${e.message}`);
    }
}

async function main() {
    const args = parseArgs(process.argv);
    await loadReader();
    const lines = [];
    const say = (s) => { lines.push(s); console.log(s); };
    const sources = [];
    for (const name of args.tests) {
        const file = path.join(args.records, `${name}.frames`);
        if (fs.existsSync(file)) sources.push({ name, file });
        else say(`${name}: no record (not run in this suite)`);
    }
    if (args.sim) {
        const file = path.join(args.records, "oracle_exercise.frames");
        const reports = await exercise(args.sim, file);
        say(`the oracle's own exercise: ${reports} reports asked of the "full" set`);
        sources.push({ name: "the oracle's own exercise", file });
    }
    const distinct = new Map();
    let failed = 0;
    for (const { name, file } of sources) {
        const { frames, bad } = readRecords(file);
        say(`${name}: ${frames.length} frames recorded`);
        if (bad) {
            say(`FAIL ${name}: ${bad} record lines unreadable`);
            failed++;
        }
        for (const f of frames) {
            // The write-back follows the version of the frame's class.
            const key = `${f.dir} ${f.hex} ${f.versions.get(parseInt(f.hex.slice(0, 2), 16)) ?? 0}`;
            if (!distinct.has(key)) distinct.set(key, f);
        }
    }
    const counts = { ok: 0, read: 0, known: 0, fail: 0 };
    const sorted = [...distinct.values()].sort((a, b) => a.dir.localeCompare(b.dir) || a.hex.localeCompare(b.hex));
    for (const f of sorted) {
        const v = await judge(f);
        counts[v.status]++;
        const tag = { ok: "ok   ", read: "read ", known: "KNOWN", fail: "FAIL " }[v.status];
        say(`${tag} ${f.dir} node ${f.node}${f.endpoint ? "." + f.endpoint : ""} ${f.hex} ${f.simClass}: ${v.text}`);
    }
    const rx = sorted.filter((f) => f.dir === "rx").length;
    say(`${distinct.size} distinct frames parsed (${rx} sent by the daemon, ${distinct.size - rx} by the nodes): ` +
        `${counts.ok} read and written back as sent, ${counts.read} read as sent (no write-back), ` +
        `${counts.known} known limits, ${counts.fail} failed`);
    if (rx === 0 && sources.length > 1)
        say("note: the tests that ran recorded no frame sent by the daemon");
    if (args.report) fs.writeFileSync(args.report, lines.join("\n") + "\n");
    if (args.expectFailures) {
        // A fixture of faulty frames: each must fail, and nothing else may.
        const missed = counts.ok + counts.read + counts.known;
        if (missed || failed || distinct.size === 0)
            console.log(`FAIL: ${missed} faulty frames passed`);
        return missed || failed || distinct.size === 0 ? 1 : 0;
    }
    failed += counts.fail;
    if (sources.length === 0 || distinct.size === 0) {
        console.log("FAIL: nothing to parse");
        return 1;
    }
    return failed ? 1 : 0;
}

main().then((rc) => process.exit(rc), (e) => {
    console.error(`oracle: ${e.stack || e}`);
    process.exit(1);
});
