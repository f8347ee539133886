// whisper-inf-server as its users drive it: OpenAI's official Node client,
// curl, and one raw socket for an upload that stalls. Servers run on free
// loopback ports with the generated test model and a temporary folder of
// their own, which must be empty after every case. Environment: SERVER,
// CLI, MODEL, SAMPLE; FFMPEG when installed. Exit 77: skipped.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { pathToFileURL } from 'node:url';

const { SERVER, CLI, MODEL, SAMPLE, FFMPEG } = process.env;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'server-test-'));
const spool = path.join(work, 'spool');
fs.mkdirSync(spool);
// Servers still running when the test ends (a failed assertion) go with it; their workers follow.
const servers = [];
const stoppedWorkers = [];
process.on('exit', () => {
  for (const server of servers) server.kill('SIGKILL');
  for (const pid of stoppedWorkers) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* it has ended */ }
  }
  fs.rmSync(work, { recursive: true, force: true });
});
const key = 'sk-test-key';
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// Polls `ready` until it holds; a fault fails the test within half a minute instead of hanging it.
async function waitFor(ready, what) {
  for (const end = Date.now() + 30000; !(await ready()); await sleep(50)) {
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
  }
}

try {
  execFileSync('npm', ['install', '--prefix', work, '--no-audit', '--no-fund', '--silent', 'openai@6'],
               { stdio: ['ignore', 'ignore', 'inherit'] });
} catch {
  console.log('skipped: the openai package could not be installed from npm');
  process.exit(77);
}
const { default: OpenAI } = await import(pathToFileURL(path.join(work, 'node_modules/openai/index.mjs')).href);

// Starts a server and waits until a worker is ready.
async function start(...args) {
  const proc = spawn(SERVER, ['-m', MODEL, '--port', '0', ...args],
                     { env: { ...process.env, TMPDIR: spool }, stdio: ['ignore', 'ignore', 'pipe'] });
  servers.push(proc);
  let log = '';
  proc.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((done) => proc.on('exit', (code) => done(code)));
  await waitFor(() => /listening on http:\/\/127\.0\.0\.1:\d+/.test(log) || proc.exitCode !== null, 'the start');
  assert.equal(proc.exitCode, null, log);
  const base = `http://127.0.0.1:${log.match(/127\.0\.0\.1:(\d+)/)[1]}`;
  await waitFor(async () => (await fetch(`${base}/health`)).status === 200, 'a ready worker');
  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: key, maxRetries: 0 });
  return { proc, base, client, exited, log: () => log };
}

// curl's answer: status, headers (lower-case names) and body.
async function curl(url, ...args) {
  const { stdout } = await promisify(execFile)('curl', ['-s', '-i', ...args, url], { maxBuffer: 1 << 24 });
  let rest = stdout;
  let head;
  do {
    const at = rest.indexOf('\r\n\r\n');
    [head, rest] = [rest.slice(0, at), rest.slice(at + 4)];
  } while (/^HTTP\/1\.1 100/.test(head));
  const headers = Object.fromEntries(head.split('\r\n').slice(1).map((l) => {
    const at = l.indexOf(':');
    return [l.slice(0, at).toLowerCase(), l.slice(at + 1).trim()];
  }));
  return { status: Number(head.split(' ')[1]), headers, body: rest };
}

const upload = (file, fields = {}) => [
  '-F', `file=@${file}`, ...Object.entries({ model: 'whisper-1', ...fields }).flatMap(([k, v]) => ['-F', `${k}=${v}`])];

function assertEnvelope(body, status, param, what) {
  const { error } = JSON.parse(body);
  assert.deepEqual(Object.keys(error).sort(), ['code', 'message', 'param', 'type'], what);
  assert.equal(error.type, status === 401 ? 'authentication_error'
                           : status >= 500 ? 'server_error' : 'invalid_request_error', what);
  assert.equal(error.param, param, what);
  return error;
}

const spoolIsEmpty = (what) => assert.deepEqual(fs.readdirSync(spool), [], `spool files left after ${what}`);

// What whisper-inf writes for the same inputs.
const inputs = [SAMPLE];
if (FFMPEG) {
  inputs.push(path.join(work, 'hello.mp3'));
  execFileSync(FFMPEG, ['-loglevel', 'error', '-i', SAMPLE, inputs[1]]);
}
const cliFiles = (input) => {
  const base = path.join(work, path.basename(input));
  execFileSync(CLI, ['-m', MODEL, '-np', '-oj', '-otxt', '-osrt', '-ovtt', '-of', base, input], { stdio: 'ignore' });
  const read = (ext) => fs.readFileSync(`${base}.${ext}`, 'utf8');
  const segments = JSON.parse(read('json')).transcription;
  return { text: read('txt'), srt: read('srt'), vtt: read('vtt'), segments };
};

// An upload left by a server that was killed goes when the next one starts.
const gone = spawn('true');
await new Promise((done) => gone.on('exit', done));
fs.writeFileSync(path.join(spool, `whisper-inf-server-${gone.pid}-0-1.upload`), 'left behind');

{
  const cors = 'http://app.example';
  const server = await start('--workers', '2', '--api-key', key, '--cors', cors, '--max-upload', '1M',
                             '--read-timeout', '1');
  const { client, base } = server;
  const auth = ['-H', `Authorization: Bearer ${key}`];

  for (const input of inputs) {
    const cli = cliFiles(input);
    const joined = cli.segments.map((s) => s.text).join('').trim();
    const transcribe = (fields) => client.audio.transcriptions.create({ file: fs.createReadStream(input),
                                                                        model: 'whisper-1', ...fields });
    const cases = [
      ['json', (r) => assert.deepEqual(r, { text: joined })],
      ['text', (r) => assert.equal(r, cli.text)],
      ['srt', (r) => assert.equal(r, cli.srt)],
      ['vtt', (r) => assert.equal(r, cli.vtt)],
      ['verbose_json', (r) => {
        assert.equal(r.task, 'transcribe');
        assert.equal(r.language, 'en');
        assert.ok(r.duration > 5.8 && r.duration < 6, `duration ${r.duration}`);
        assert.equal(r.text, joined);
        assert.deepEqual(r.segments, cli.segments.map((s, id) => (
          { id, start: s.offsets.from / 1000, end: s.offsets.to / 1000, text: s.text })));
      }],
    ];
    // The MP3 goes through ffmpeg as whisper-inf's does; one format shows it.
    for (const [format, check] of input === SAMPLE ? cases : cases.filter(([f]) => f === 'srt')) {
      check(await transcribe({ response_format: format }));
    }
    if (input !== SAMPLE) continue;
    const deltas = [];
    let done;
    for await (const event of await transcribe({ stream: true })) {
      if (event.type === 'transcript.text.delta') deltas.push(event.delta);
      else done = event;
    }
    assert.equal(deltas.length, cli.segments.length);
    assert.equal(done.text, deltas.join(''));
    assert.equal(done.text, joined);
    const translated = await client.audio.translations.create({ file: fs.createReadStream(input), model: 'whisper-1' });
    assert.deepEqual(translated, { text: joined });
  }
  spoolIsEmpty('transcriptions');

  // The fixed decoding settings may be asked for as they are.
  const fixed = await curl(`${base}/v1/audio/transcriptions`, ...auth, ...upload(SAMPLE, {
    prompt: '', temperature: '0', 'timestamp_granularities[]': 'segment', model: 'test-model.bin' }));
  assert.equal(fixed.status, 200, fixed.body);

  const models = [];
  for await (const model of client.models.list()) models.push(model.id);
  assert.deepEqual(models, ['test-model', 'whisper-1']);
  assert.equal((await client.models.retrieve('test-model.bin')).object, 'model');
  await assert.rejects(client.models.retrieve('large-v3'), (e) => e.status === 404 && e.code === 'model_not_found');

  const notAudio = path.join(work, 'notes.wav');
  fs.writeFileSync(notAudio, 'these are words, not sound');
  const empty = path.join(work, 'empty.mp3');
  fs.writeFileSync(empty, '');
  const cutShort = path.join(work, 'cut-short.wav');
  fs.writeFileSync(cutShort, fs.readFileSync(SAMPLE).subarray(0, 60));
  const big = path.join(work, 'big.bin');
  fs.writeFileSync(big, Buffer.alloc(3 << 20));
  const post = (...args) => curl(`${base}/v1/audio/transcriptions`, ...args);
  const errors = [
    ['no file', 400, 'file', () => post(...auth, '-F', 'model=whisper-1')],
    ['empty file', 400, 'file', () => post(...auth, ...upload(empty))],
    ['cut-short WAV', 400, 'file', () => post(...auth, ...upload(cutShort))],
    ['unknown format', 400, 'response_format', () => post(...auth, ...upload(SAMPLE, { response_format: 'csv' }))],
    ['not multipart', 400, null, () => post(...auth, '-H', 'Content-Type: application/json', '-d', '{}')],
    ['temperature', 400, 'temperature', () => post(...auth, ...upload(SAMPLE, { temperature: '0.7' }))],
    ['prompt', 400, 'prompt', () => post(...auth, ...upload(SAMPLE, { prompt: 'Hello' }))],
    ['word timestamps', 400, 'timestamp_granularities[]',
     () => post(...auth, ...upload(SAMPLE, { 'timestamp_granularities[]': 'word' }))],
    ['word among granularities', 400, 'timestamp_granularities[]', () => post(...auth, ...upload(SAMPLE),
      '-F', 'timestamp_granularities[]=word', '-F', 'timestamp_granularities[]=segment')],
    ['stream on translations', 400, 'stream',
     () => curl(`${base}/v1/audio/translations`, ...auth, ...upload(SAMPLE, { stream: 'true' }))],
    ['unknown language', 400, 'language', () => post(...auth, ...upload(SAMPLE, { language: 'xx' }))],
    ['unknown field', 400, 'chunking_strategy', () => post(...auth, ...upload(SAMPLE, { chunking_strategy: 'auto' }))],
    ['no key', 401, null, () => post(...upload(SAMPLE))],
    ['wrong key', 401, null, () => post('-H', 'Authorization: Bearer sk-wrong', ...upload(SAMPLE))],
    ['models without key', 401, null, () => curl(`${base}/v1/models`)],
    ['unknown model', 404, 'model', () => post(...auth, ...upload(SAMPLE, { model: 'large-v3' }))],
    ['unknown path', 404, null, () => curl(`${base}/v1/audio/speech`, ...auth)],
    ['too large, with a length', 413, 'file', () => post(...auth, ...upload(big))],
  ];
  if (FFMPEG) {
    errors.push(['not audio', 400, 'file', async () => {
      const answer = await post(...auth, ...upload(notAudio));
      assert.match(JSON.parse(answer.body).error.message, /ffmpeg can't decode it: .*Invalid data/);
      return answer;
    }]);
  }
  for (const [what, status, param, send] of errors) {
    const answer = await send();
    assert.equal(answer.status, status, `${what}: ${answer.body}`);
    assertEnvelope(answer.body, status, param, what);
  }
  // The official client streams its upload without a length: the limit holds while it arrives.
  await assert.rejects(client.audio.transcriptions.create({ file: fs.createReadStream(big), model: 'whisper-1' }),
                       (e) => e.status === 413 && e.code === 'file_too_large');

  // An upload that stops sending: 408 after --read-timeout, its spool file gone at once.
  const stalled = net.connect(Number(new URL(base).port), '127.0.0.1');
  let reply = '';
  stalled.on('data', (d) => { reply += d; });
  const part = '--B\r\nContent-Disposition: form-data; name="file"; filename="a.wav"\r\n\r\n' + 'x'.repeat(4096);
  stalled.write(`POST /v1/audio/transcriptions HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer ${key}\r\n` +
                'Content-Type: multipart/form-data; boundary=B\r\nTransfer-Encoding: chunked\r\n\r\n' +
                `${part.length.toString(16)}\r\n${part}\r\n`);
  await waitFor(() => reply.includes('"error"'), 'the answer to a stalled upload');
  assert.match(reply, /^HTTP\/1\.1 408 /);
  assertEnvelope(reply.slice(reply.indexOf('{')), 408, null, 'stalled upload');
  spoolIsEmpty('a stalled upload');
  stalled.destroy();

  const preflight = await curl(`${base}/v1/audio/transcriptions`, '-X', 'OPTIONS', '-H', `Origin: ${cors}`);
  assert.equal(preflight.status, 204);
  assert.match(preflight.headers['access-control-allow-methods'], /POST/);
  assert.equal((await curl(`${base}/health`, '-H', `Origin: ${cors}`)).headers['access-control-allow-origin'], cors);
  assert.equal((await curl(`${base}/health`, '-H', 'Origin: http://elsewhere')).headers['access-control-allow-origin'],
               undefined);

  const health = await curl(`${base}/health`);
  assert.deepEqual([health.status, JSON.parse(health.body)], [200, { status: 'ok' }]);
  const metrics = (await curl(`${base}/metrics`)).body;
  for (const line of [/^whisper_inf_requests_total\{route="\/v1\/audio\/transcriptions",status="200"\} \d+$/m,
                      /^whisper_inf_requests_total\{route="\/v1\/audio\/transcriptions",status="413"\} 2$/m,
                      /^whisper_inf_request_duration_seconds_count \d+$/m, /^whisper_inf_audio_seconds_total [1-9]/m,
                      /^whisper_inf_queue_depth 0$/m, /^whisper_inf_busy_workers 0$/m,
                      /^whisper_inf_worker_restarts_total 0$/m]) {
    assert.match(metrics, line);
  }
  assert.match(server.log(), /^POST \/v1\/audio\/transcriptions 200 [\d.]+s audio=5\.9s$/m);
  server.proc.kill('SIGTERM');
  assert.equal(await server.exited, 0);
  spoolIsEmpty('the first server');
}

// Worker processes: one worker, two places in the queue. A stopped worker
// holds its request, so the queue fills deterministically.
{
  const server = await start('--workers', '1', '--queue', '2', '--api-key', key);
  const { client, base, proc } = server;
  const worker = () => {
    const tasks = fs.readdirSync(`/proc/${proc.pid}/task`);
    return Number(tasks.map((t) => fs.readFileSync(`/proc/${proc.pid}/task/${t}/children`, 'utf8')).join(' ').trim());
  };
  const gauge = async (name) => Number((await curl(`${base}/metrics`)).body.match(new RegExp(`^${name} (\\d+)$`, 'm'))[1]);
  const until = (name, value) => waitFor(async () => await gauge(name) === value, `${name} ${value}`);
  const transcribe = () => client.audio.transcriptions.create({ file: fs.createReadStream(SAMPLE), model: 'whisper-1' });
  const auth = ['-H', `Authorization: Bearer ${key}`];

  let pid = worker();
  stoppedWorkers.push(pid);
  process.kill(pid, 'SIGSTOP');
  const running = transcribe();
  running.catch(() => {});
  await until('whisper_inf_busy_workers', 1);
  const queued = curl(`${base}/v1/audio/transcriptions`, ...auth, ...upload(SAMPLE));
  await until('whisper_inf_queue_depth', 1);
  // A client that leaves while it waits is dropped from the queue.
  const leaving = spawn('curl', ['-s', ...auth, ...upload(SAMPLE), `${base}/v1/audio/transcriptions`]);
  await until('whisper_inf_queue_depth', 2);
  const full = await curl(`${base}/v1/audio/transcriptions`, ...auth, ...upload(SAMPLE));
  assert.equal(full.status, 429, full.body);
  assert.ok(Number(full.headers['retry-after']) > 0);
  assertEnvelope(full.body, 429, null, 'full queue');
  leaving.kill('SIGKILL');
  await until('whisper_inf_queue_depth', 1);

  // A worker killed mid-request fails that request alone; the next is served.
  process.kill(pid, 'SIGKILL');
  await assert.rejects(running, (e) => e.status === 500 && e.code === 'worker_died' && /worker .* died/.test(e.message));
  const next = await queued;
  assert.equal(next.status, 200, next.body);
  assert.equal(await gauge('whisper_inf_worker_restarts_total'), 1);
  assert.match(server.log(), /worker 1 \(pid \d+\) died: it was killed by signal 9/);
  spoolIsEmpty('a worker\'s death');

  // SIGTERM with a request in flight: it completes, new connections are refused, exit status 0.
  pid = worker();
  stoppedWorkers.push(pid);
  process.kill(pid, 'SIGSTOP');
  const inFlight = transcribe();
  await until('whisper_inf_busy_workers', 1);
  proc.kill('SIGTERM');
  await waitFor(() => /stopping/.test(server.log()), 'the drain');
  await assert.rejects(curl(`${base}/health`));
  process.kill(pid, 'SIGCONT');
  assert.deepEqual(await inFlight, { text: 'tiny test model' });
  assert.equal(await server.exited, 0);
  spoolIsEmpty('shutdown');
}

// What can't start ends the server with a reason, not a hang: a model no worker can load, and a port
// another of our servers listens on (which the kernel would otherwise share between the two).
{
  const holder = await start();
  for (const [args, reason] of [
    [['-m', path.join(work, 'missing.bin'), '--port', '0'], /the model can't be loaded/],
    [['-m', MODEL, '--port', new URL(holder.base).port], /can't listen on 127\.0\.0\.1:\d+/],
  ]) {
    const proc = spawn(SERVER, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    servers.push(proc);
    let log = '';
    proc.stderr.on('data', (d) => { log += d; });
    await waitFor(() => proc.exitCode !== null, `the end of ${args.join(' ')}`);
    assert.equal(proc.exitCode, 1, log);
    assert.match(log, reason);
  }
  holder.proc.kill('SIGTERM');
  assert.equal(await holder.exited, 0);
}
console.log('server tests passed');
