// Decode throughput of the official FIT JavaScript SDK (@garmin/fitsdk) over one file, for
// comparison with fit_bench. Not part of the test suite.
//
//   cd bench/fit && npm install
//   ../../build/bench/fit/fit_bench --write-large-file /tmp/large.fit
//   node js_decoder_bench.mjs /tmp/large.fit [seconds]
import { readFileSync } from "node:fs";
import { Decoder, Stream } from "@garmin/fitsdk";

const path = process.argv[2];
const seconds = Number(process.argv[3] ?? 10);
if (!path) {
  console.error("usage: node js_decoder_bench.mjs FILE [seconds]");
  process.exit(2);
}
const bytes = readFileSync(path);

function decodeOnce() {
  const stream = Stream.fromBuffer(bytes);
  const decoder = new Decoder(stream);
  const { messages, errors } = decoder.read();
  if (errors.length > 0) throw new Error(String(errors[0]));
  return messages.sessionMesgs?.length ?? 0;
}

// Warm up the JIT, then time whole decodes for the given number of seconds.
for (let i = 0; i < 5; i++) decodeOnce();
let runs = 0;
let sessions = 0;
const start = process.hrtime.bigint();
const limit = start + BigInt(Math.round(seconds * 1e9));
let now = start;
while (now < limit) {
  sessions += decodeOnce();
  runs++;
  now = process.hrtime.bigint();
}
const elapsed = Number(now - start) / 1e9;
const mbPerSecond = (bytes.length * runs) / elapsed / (1024 * 1024);
console.log(JSON.stringify({
  file: path, bytes: bytes.length, runs, seconds: Number(elapsed.toFixed(3)),
  ms_per_decode: Number(((elapsed * 1000) / runs).toFixed(3)),
  mib_per_second: Number(mbPerSecond.toFixed(2)), sessions_per_decode: sessions / runs,
  node: process.version,
}));
