// A byte answer in the real window: sftp_read_file_binary of a 25 MiB file of the test sshd into a
// Uint8Array (invokeBytes), beside the same file read by the same command and sent through a
// Channel, alternating, several rounds, medians. Before the last line, the same for the bridge
// alone: a 25 MiB byte answer beside 25 MiB through a Channel, with no server.
// usage: node bytes.bench.mjs --app PATH_TO_quillora_e2e --out OUTDIR --file REMOTE_PATH   (inside
// xvfb-run, with QUILLORA_PEERS_ENV naming the peers' env file)
import fs from 'node:fs'
import path from 'node:path'
import { parseArgs } from 'node:util'
import { By, Driver, connectThroughStore, inPage, makeHome, readPeers, until } from '../../tests/e2e/lib/session.mjs'

const { values } = parseArgs({ options: { app: { type: 'string' }, out: { type: 'string' }, file: { type: 'string' }, rounds: { type: 'string' } } })
const APP = path.resolve(values.app)
const OUT = path.resolve(values.out ?? 'bench-bytes-out')
const FILE = values.file
const ROUNDS = Number(values.rounds ?? 5)
const SIZE = fs.statSync(FILE).size
fs.mkdirSync(OUT, { recursive: true })

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

// Seconds until the whole answer is one Uint8Array in the page.
async function answerOnce(s, cmd, args, size) {
  const r = await inPage(s, async (b, cmd, args, size) => {
    const start = performance.now()
    const bytes = await b.invokeBytes(cmd, args)
    if (!(bytes instanceof Uint8Array) || bytes.length !== size) throw `short answer: ${bytes && bytes.length}`
    return performance.now() - start
  }, cmd, args, size)
  if (!r.ok) throw new Error(r.error)
  return r.value / 1000
}

// Seconds until every byte came through the Channel (the command answers once it sent the last).
async function channelOnce(s, cmd, args, size) {
  const r = await inPage(s, async (b, cmd, args, size) => {
    let received = 0
    let finish
    const all = new Promise((resolve) => (finish = resolve))
    const channel = new b.Channel((bytes) => {
      received += bytes.length
      if (received >= size) finish()
    })
    const start = performance.now()
    await b.invoke(cmd, { ...args, onData: channel })
    await all
    channel.close()
    return performance.now() - start
  }, cmd, args, size)
  if (!r.ok) throw new Error(r.error)
  return r.value / 1000
}

async function main() {
  const home = makeHome(OUT)
  const driver = await Driver.start(OUT, home.env)
  const s = await driver.session(APP)
  try {
    await s.manage().setTimeouts({ script: 120000 })
    await s.wait(until.elementLocated(By.css('[data-testid="home"]')), 15000)
    await s.executeAsyncScript('const done = arguments[arguments.length - 1]; window.__quilloraE2E.ssh.restoreSessions().then(() => done(), () => done())')
    const opened = await connectThroughStore(s, readPeers())
    if (!opened.ok) throw new Error(`no session: ${opened.error}`)
    const read = { sessionId: opened.value, path: FILE }
    const ours = [], reference = [], bridge = [], bridgeRef = []
    for (let i = 0; i < ROUNDS; i++) {
      ours.push(await answerOnce(s, 'sftp_read_file_binary', read, SIZE))
      reference.push(await channelOnce(s, 'test_read_file_to_channel', read, SIZE))
      bridge.push(await answerOnce(s, 'test_raw_reply', { size: SIZE }, SIZE))
      bridgeRef.push(await channelOnce(s, 'test_stream_channel', { totalBytes: SIZE, chunkBytes: 1 << 20 }, SIZE))
    }
    const o = median(ours), r = median(reference), b = median(bridge), br = median(bridgeRef)
    console.log(`bytes through the bridge alone (25 MiB, no server): ours ${b.toFixed(4)} s, reference ${br.toFixed(4)} s, ratio ${(b / br).toFixed(2)}`)
    console.log(`bytes: ours ${o.toFixed(4)} s, reference ${r.toFixed(4)} s, ratio ${(o / r).toFixed(2)}`)
  } finally {
    await s.quit().catch(() => {})
    await driver.stop()
    fs.rmSync(OUT, { recursive: true, force: true })
  }
}
main().catch((e) => {
  console.error(e)
  process.exit(1)
})
