// S7 PLC for the driver tests: node-snap7's S7 server on 127.0.0.1.
//
// Usage: node s7_peer.js [--pdu N]   (N forces the negotiated PDU size; 0 accepts the client's)
// Areas served: DB1 and DB2 (256 bytes each), DB3 (1024 bytes), PE, PA, MK (256 bytes each),
// CT and TM (64 elements of 2 bytes). Reports JSON lines on stdout:
//   {"port": N}                                    once listening
//   {"read": {area, db, start, size, ret}}         every area read the server served
//   {"write": {area, db, start, size, ret}}        every area write
//   {"ack": name, ...}                             after a command
// Commands, JSON lines on stdin:
//   {"set": {"area": "DB", "db": 1, "start": 0, "hex": "0102"}}   puts bytes into an area
//   {"get": {"area": "DB", "db": 1, "start": 0, "size": 4}}        answers {"ack": "get", "hex": ...}
// Ends when stdin closes.
'use strict';

const snap7 = require('node-snap7');
const readline = require('readline');
const fs = require('fs');

const server = new snap7.S7Server();
const AREAS = {PE: server.srvAreaPE, PA: server.srvAreaPA, MK: server.srvAreaMK,
               CT: server.srvAreaCT, TM: server.srvAreaTM, DB: server.srvAreaDB};
// Event area codes are the protocol's.
const EVENT_AREAS = {0x81: 'PE', 0x82: 'PA', 0x83: 'MK', 0x1C: 'CT', 0x1D: 'TM', 0x84: 'DB'};

function out(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

let pdu = 0;
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; ++i) if (argv[i] === '--pdu') pdu = parseInt(argv[++i], 10);

const buffers = {};
function register(name, index, size) {
  const buf = Buffer.alloc(size);
  buffers[name + index] = buf;
  const ok = name === 'DB' ? server.RegisterArea(AREAS[name], index, buf) : server.RegisterArea(AREAS[name], buf);
  if (!ok) throw new Error('cannot register ' + name + index + ': ' + server.ErrorText(server.LastError()));
}
register('DB', 1, 256);
register('DB', 2, 256);
register('DB', 3, 1024);
for (const name of ['PE', 'PA', 'MK']) register(name, 0, 256);
register('CT', 0, 128);
register('TM', 0, 128);

server.SetEventMask(server.evcDataRead | server.evcDataWrite);
server.on('event', (e) => {
  const rec = {area: EVENT_AREAS[e.EvtParam1] || e.EvtParam1, db: e.EvtParam2, start: e.EvtParam3,
               size: e.EvtParam4, ret: e.EvtRetCode};
  if (e.EvtCode === server.evcDataRead) out({read: rec});
  else if (e.EvtCode === server.evcDataWrite) out({write: rec});
});

if (pdu && !server.SetParam(server.PDURequest, pdu)) throw new Error('cannot force the PDU size');

// The port is one the system hands out (port 0), so no other process can hold it. Random ports were
// tried before, but a failed start leaves snap7's server in its error state, where it refuses a new port
// ("Cannot change this param now") and every later try binds the same busy one again.
function fail(what) {
  const code = server.LastError();
  console.error(`s7_peer: ${what}: ${server.ErrorText(code)} (${code})`);
  process.exit(1);
}
if (!server.SetParam(server.LocalPort, 0)) fail('cannot ask for a system port');
if (!server.StartTo('127.0.0.1')) fail('cannot start the server on 127.0.0.1');
// snap7 does not say which port it got: it is the listening socket among this process's own.
function listening_port() {
  const inodes = new Set();
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    let link;
    try { link = fs.readlinkSync('/proc/self/fd/' + fd); } catch (e) { continue; }
    const m = /^socket:\[(\d+)\]$/.exec(link);
    if (m) inodes.add(m[1]);
  }
  const ports = [];
  for (const line of fs.readFileSync('/proc/self/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    // local address 127.0.0.1 in the kernel's byte order, state 0A (listening)
    if (f.length > 9 && f[1].startsWith('0100007F:') && f[3] === '0A' && inodes.has(f[9]))
      ports.push(parseInt(f[1].split(':')[1], 16));
  }
  if (ports.length !== 1) {
    console.error(`s7_peer: ${ports.length} listening sockets of this process on 127.0.0.1, want 1`);
    process.exit(1);
  }
  return ports[0];
}
const port = listening_port();
out({port});

function getArea(c) {
  return Buffer.from(c.area === 'DB' ? server.GetArea(AREAS.DB, c.db) : server.GetArea(AREAS[c.area]));
}
function setArea(c, data) {
  if (c.area === 'DB') server.SetArea(AREAS.DB, c.db, data);
  else server.SetArea(AREAS[c.area], data);
}

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  if (!line.trim()) return;
  const msg = JSON.parse(line);
  if (msg.set) {
    const c = msg.set;
    const data = getArea(c);
    Buffer.from(c.hex, 'hex').copy(data, c.start);
    setArea(c, data);
    out({ack: 'set'});
  } else if (msg.get) {
    const c = msg.get;
    const data = getArea(c);
    out({ack: 'get', hex: data.subarray(c.start, c.start + c.size).toString('hex')});
  } else {
    out({ack: 'unknown'});
  }
});
rl.on('close', () => { server.Stop(); process.exit(0); });
