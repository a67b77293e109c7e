// Runs the official Supabase client against the local stand-in and checks that every answer
// is what the client, and the hosted service it talks to, would give.
//
//   node conformance.mjs --bin path/to/ostrilo-devbackend    starts a stand-in of its own
//   DEVBACKEND_URL=http://127.0.0.1:54321 DEVBACKEND_KEY=... [DEVBACKEND_ADMIN_TOKEN=...] node conformance.mjs
//
// The last line is "N passed, M failed"; the exit status is 0 only when nothing failed.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { createClient } from '@supabase/supabase-js';

function option(name) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : undefined;
}

// Starts the program on a free port with a fresh data folder and answers where it listens.
async function startStandIn(bin) {
  const dataDir = mkdtempSync(join(tmpdir(), 'ostrilo-conformance-'));
  const key = `sb_publishable_conformance_${randomBytes(6).toString('hex')}`;
  const adminToken = randomBytes(16).toString('hex');
  const child = spawn(
    bin,
    ['--port', '0', '--data', dataDir, '--publishable-key', key, '--admin-token', adminToken, '--password-iterations', '1000'],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const firstLine = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the stand-in printed nothing within 10 s')), 10000);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`the stand-in ended with ${code} before listening`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
  });
  const match = /^listening on 127\.0\.0\.1:(\d+)$/.exec(firstLine);
  if (!match) throw new Error(`unexpected first line: ${firstLine}`);
  const stop = async () => {
    if (child.exitCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
    rmSync(dataDir, { recursive: true, force: true });
  };
  return { url: `http://127.0.0.1:${match[1]}`, key, adminToken, stop };
}

const bin = option('--bin');
let target;
if (bin) {
  target = await startStandIn(bin);
} else if (process.env.DEVBACKEND_URL && process.env.DEVBACKEND_KEY) {
  target = {
    url: process.env.DEVBACKEND_URL.replace(/\/+$/, ''),
    key: process.env.DEVBACKEND_KEY,
    adminToken: process.env.DEVBACKEND_ADMIN_TOKEN,
    stop: async () => {},
  };
} else {
  console.error('usage: node conformance.mjs --bin PATH, or set DEVBACKEND_URL and DEVBACKEND_KEY');
  process.exit(2);
}

const { url, key } = target;
// Realtime is not used; Node 20 has no WebSocket of its own, and the client insists on one.
class NoWebSocket {
  constructor() {
    throw new Error('realtime is not used by this check');
  }
}
const newClient = () =>
  createClient(url, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: NoWebSocket },
  });

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}: ${error?.message ?? error}`);
  }
}

async function admin(path, body) {
  const res = await fetch(`${url}/__admin/${path}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${target.adminToken}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `admin ${path}: ${await res.text()}`);
}

const run = randomBytes(4).toString('hex');
const anaEmail = `ana-${run}@example.com`;
const bobEmail = `bob-${run}@example.com`;
const password = 'correct horse battery';
let anaId;
let bobId;
let anaDevice;

try {
  const ana = newClient();
  const bob = newClient();

  await check('the gateway refuses a missing and a wrong key', async () => {
    const missing = await fetch(`${url}/rest/v1/devices`);
    assert.equal(missing.status, 401);
    assert.deepEqual(await missing.json(), { message: 'No API key found in request' });
    const wrong = await fetch(`${url}/rest/v1/devices`, { headers: { apikey: 'sb_publishable_wrong' } });
    assert.equal(wrong.status, 401);
    assert.deepEqual(await wrong.json(), { message: 'Invalid API key' });
  });

  await check('signUp answers a session for a new address, lower-cased', async () => {
    const { data, error } = await ana.auth.signUp({ email: anaEmail.toUpperCase(), password });
    assert.equal(error, null);
    assert.ok(data.session?.access_token, 'a session');
    assert.equal(data.session.token_type, 'bearer');
    assert.equal(data.user.email, anaEmail);
    anaId = data.user.id;
    const second = await bob.auth.signUp({ email: bobEmail, password });
    assert.equal(second.error, null);
    bobId = second.data.user.id;
  });

  await check('signUp of a taken address is refused', async () => {
    const { data, error } = await newClient().auth.signUp({ email: anaEmail, password });
    assert.equal(data.user, null);
    assert.equal(error?.status, 422);
    assert.equal(error.code, 'user_already_exists');
    assert.equal(error.message, 'User already registered');
  });

  await check('signUp with a short password is a weak password', async () => {
    const { error } = await newClient().auth.signUp({ email: `short-${run}@example.com`, password: '12345' });
    assert.equal(error?.name, 'AuthWeakPasswordError');
    assert.equal(error.status, 422);
    assert.equal(error.code, 'weak_password');
    assert.deepEqual(error.reasons, ['length']);
  });

  await check('signUp with a malformed address is refused', async () => {
    const { error } = await newClient().auth.signUp({ email: 'not an address', password });
    assert.equal(error?.status, 400);
    assert.equal(error.code, 'validation_failed');
  });

  await check('signInWithPassword with a wrong password is refused', async () => {
    const { data, error } = await newClient().auth.signInWithPassword({ email: anaEmail, password: 'wrong password' });
    assert.equal(data.session, null);
    assert.equal(error?.status, 400);
    assert.equal(error.code, 'invalid_credentials');
    assert.equal(error.message, 'Invalid login credentials');
  });

  await check('signInWithPassword signs in and getUser knows the user', async () => {
    const { data, error } = await ana.auth.signInWithPassword({ email: anaEmail, password });
    assert.equal(error, null);
    assert.equal(data.user.id, anaId);
    assert.ok(data.session.expires_at > Date.now() / 1000);
    const me = await ana.auth.getUser();
    assert.equal(me.error, null);
    assert.equal(me.data.user.email, anaEmail);
  });

  await check('insert with select() answers the new row', async () => {
    const { data, error, status } = await ana.from('devices').insert({ name: "Ana's Mac", user_id: anaId }).select();
    assert.equal(error, null);
    assert.equal(status, 201);
    assert.equal(data.length, 1);
    assert.equal(data[0].name, "Ana's Mac");
    assert.equal(data[0].user_id, anaId);
    assert.match(data[0].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.ok(!Number.isNaN(Date.parse(data[0].created_at)));
    anaDevice = data[0].id;
  });

  await check('insert without select answers no rows', async () => {
    const { data, error, status } = await ana.from('devices').insert({ name: 'Ana Laptop', user_id: anaId });
    assert.equal(error, null);
    assert.equal(status, 201);
    assert.equal(data, null);
  });

  await check('select filters, orders and limits', async () => {
    const newest = await ana
      .from('devices')
      .select('id,user_id,name')
      .eq('user_id', anaId)
      .order('created_at', { ascending: false })
      .limit(1);
    assert.equal(newest.error, null);
    assert.deepEqual(newest.data.map((d) => d.name), ['Ana Laptop']);
    assert.deepEqual(Object.keys(newest.data[0]), ['id', 'user_id', 'name']);
    const byName = await ana.from('devices').select('id').eq('user_id', anaId).eq('name', "Ana's Mac").single();
    assert.equal(byName.error, null);
    assert.equal(byName.data.id, anaDevice);
    const both = await ana.from('devices').select('name').in('name', ["Ana's Mac", 'Ana Laptop']).order('name');
    assert.deepEqual(both.data, [{ name: 'Ana Laptop' }, { name: "Ana's Mac" }]);
  });

  await check("another user sees none of the rows and cannot write them", async () => {
    await bob.auth.signInWithPassword({ email: bobEmail, password });
    const seen = await bob.from('devices').select('*').eq('user_id', anaId);
    assert.equal(seen.error, null);
    assert.deepEqual(seen.data, []);
    const forged = await bob.from('devices').insert({ name: 'Mine now', user_id: anaId });
    assert.equal(forged.status, 403);
    assert.equal(forged.error?.code, '42501');
    const foreignDevice = await bob
      .from('snapshots')
      .insert({ device_id: anaDevice, size: 1, storage_path: `${bobId}/x.json`, user_id: bobId });
    assert.equal(foreignDevice.error?.code, '42501');
  });

  await check('an anonymous client may not read the tables', async () => {
    const { error, status } = await newClient().from('devices').select('*');
    assert.equal(status, 401);
    assert.equal(error?.code, '42501');
  });

  await check('PostgREST errors name the fault', async () => {
    const badId = await ana.from('snapshots').select('*').eq('device_id', 'not-a-uuid');
    assert.equal(badId.status, 400);
    assert.equal(badId.error?.code, '22P02');
    const badColumn = await ana.from('devices').select('colour');
    assert.equal(badColumn.error?.code, '42703');
    const badTable = await ana.from('gadgets').select('*');
    assert.equal(badTable.status, 404);
    assert.equal(badTable.error?.code, 'PGRST205');
  });

  await check('snapshot rows come newest first', async () => {
    for (const n of [1, 2, 3]) {
      const { error } = await ana
        .from('snapshots')
        .insert({ device_id: anaDevice, size: n, storage_path: `${anaId}/anas-mac/${n}.json`, user_id: anaId });
      assert.equal(error, null);
    }
    const { data, error } = await ana
      .from('snapshots')
      .select('id,device_id,storage_path,created_at')
      .eq('device_id', anaDevice)
      .order('created_at', { ascending: false })
      .limit(20);
    assert.equal(error, null);
    assert.deepEqual(data.map((r) => r.storage_path), [3, 2, 1].map((n) => `${anaId}/anas-mac/${n}.json`));
  });

  const objectPath = () => `${anaId}/anas-mac/2026-03-07_09-05-02.json`;
  const documentText = JSON.stringify({ device_name: "Ana's Mac", ram_gb: 16 });

  await check('upload into the own folder and download it again', async () => {
    const bucket = ana.storage.from('snapshots');
    const up = await bucket.upload(objectPath(), documentText, { contentType: 'application/json' });
    assert.equal(up.error, null);
    assert.equal(up.data.path, objectPath());
    assert.equal(up.data.fullPath, `snapshots/${objectPath()}`);
    assert.ok(up.data.id);
    const down = await bucket.download(objectPath());
    assert.equal(down.error, null);
    assert.equal(await down.data.text(), documentText);
    assert.equal(down.data.type, 'application/json');
  });

  await check('upload of a Blob (multipart form) stores the file', async () => {
    const bucket = ana.storage.from('snapshots');
    const path = `${anaId}/anas-mac/blob.json`;
    const up = await bucket.upload(path, new Blob(['{"blob":true}'], { type: 'application/json' }));
    assert.equal(up.error, null);
    const down = await bucket.download(path);
    assert.equal(await down.data.text(), '{"blob":true}');
  });

  await check('upload of an existing name is a duplicate', async () => {
    const { error } = await ana.storage.from('snapshots').upload(objectPath(), 'other', { contentType: 'application/json' });
    assert.equal(error?.status, 400);
    assert.equal(error.statusCode, '409');
    assert.equal(error.message, 'The resource already exists');
  });

  await check("another user's folder can be neither written nor read", async () => {
    const bucket = bob.storage.from('snapshots');
    const up = await bucket.upload(`${anaId}/bob-was-here.json`, '{}', { contentType: 'application/json' });
    assert.equal(up.error?.statusCode, '403');
    assert.equal(up.error.message, 'new row violates row-level security policy');
    const down = await bucket.download(objectPath());
    assert.equal(down.data, null);
    assert.equal(down.error?.statusCode, '404');
    assert.equal(down.error.message, 'Object not found');
  });

  await check('a name outside the safe characters is an invalid key', async () => {
    const { error } = await ana.storage.from('snapshots').upload(`${anaId}/été.json`, '{}', { contentType: 'application/json' });
    assert.equal(error?.statusCode, '400');
    assert.match(error.message, /^Invalid key: /);
  });

  await check('setSession takes the issued tokens', async () => {
    const { data: current } = await ana.auth.getSession();
    const other = newClient();
    const { data, error } = await other.auth.setSession({
      access_token: current.session.access_token,
      refresh_token: current.session.refresh_token,
    });
    assert.equal(error, null);
    assert.equal(data.user.id, anaId);
  });

  await check('refreshSession issues new tokens and signOut ends the session', async () => {
    const before = (await ana.auth.getSession()).data.session;
    const { data, error } = await ana.auth.refreshSession();
    assert.equal(error, null);
    assert.notEqual(data.session.access_token, before.access_token);
    assert.notEqual(data.session.refresh_token, before.refresh_token);
    const token = data.session.access_token;
    const out = await ana.auth.signOut();
    assert.equal(out.error, null);
    const after = await newClient().auth.getUser(token);
    assert.equal(after.data.user, null);
    assert.ok(after.error);
  });

  if (target.adminToken) {
    await check('an expired token is refused by the tables and the bucket', async () => {
      await admin('settings', { token_lifetime_seconds: 1 });
      let token;
      try {
        const signIn = await newClient().auth.signInWithPassword({ email: bobEmail, password });
        assert.equal(signIn.error, null);
        assert.equal(signIn.data.session.expires_in, 1);
        token = signIn.data.session.access_token;
      } finally {
        await admin('settings', { token_lifetime_seconds: 3600 });
      }
      await new Promise((resolve) => setTimeout(resolve, 1500));
      // A session client would refresh a token this close to its end; hand it over as it is.
      const late = createClient(url, key, { accessToken: async () => token, realtime: { transport: NoWebSocket } });
      const rows = await late.from('devices').select('*');
      assert.equal(rows.status, 401);
      assert.equal(rows.error?.code, 'PGRST303');
      assert.equal(rows.error.message, 'JWT expired');
      const down = await late.storage.from('snapshots').download(`${bobId}/none.json`);
      assert.equal(down.error?.message, 'jwt expired');
    });

    await check('with confirmations on, signUp answers a user without a session', async () => {
      await admin('settings', { email_confirmation: true });
      try {
        const email = `unconfirmed-${run}@example.com`;
        const { data, error } = await newClient().auth.signUp({ email, password });
        assert.equal(error, null);
        assert.equal(data.session, null);
        assert.equal(data.user.email, email);
        const refused = await newClient().auth.signInWithPassword({ email, password });
        assert.equal(refused.error?.code, 'email_not_confirmed');
      } finally {
        await admin('settings', { email_confirmation: false });
      }
    });

    await check('a rate limit on e-mail is reported as such', async () => {
      await admin('settings', { email_rate_limited: true });
      try {
        const { error } = await newClient().auth.signUp({ email: `limited-${run}@example.com`, password });
        assert.equal(error?.status, 429);
        assert.equal(error.code, 'over_email_send_rate_limit');
      } finally {
        await admin('settings', { email_rate_limited: false });
      }
    });
  }
} finally {
  await target.stop();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
