// Bridge throughput in the real window: bytes per second through a Channel and the time of a
// 25 MiB byte-list reply, each beside the same bytes copied inside the backend.
// usage: node bridge.bench.mjs --app PATH_TO_quillora_e2e --out OUTDIR   (inside xvfb-run)
import fs from 'node:fs'
import path from 'node:path'
import { parseArgs } from 'node:util'
import { By, Driver, inPage, makeHome, until } from '../../tests/e2e/lib/session.mjs'

const { values } = parseArgs({ options: { app: { type: 'string' }, out: { type: 'string' }, rounds: { type: 'string' } } })
const APP = path.resolve(values.app)
const OUT = path.resolve(values.out ?? 'bench-bridge-out')
const ROUNDS = Number(values.rounds ?? 5)
const STREAM_BYTES = 256 * 1024 * 1024
const CHUNK = 64 * 1024
const LIST_BYTES = 25 * 1024 * 1024
const MiB = 1024 * 1024
fs.mkdirSync(OUT, { recursive: true })

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function streamOnce(s) {
  const r = await inPage(s, async (b, total, chunk) => {
    let received = 0
    let finish
    const all = new Promise((resolve) => (finish = resolve))
    const channel = new b.Channel((bytes) => {
      received += bytes.length
      if (received >= total) finish()
    })
    const start = performance.now()
    await b.invoke('test_stream_channel', { onData: channel, totalBytes: total, chunkBytes: chunk })
    await all
    channel.close()
    return performance.now() - start
  }, STREAM_BYTES, CHUNK)
  if (!r.ok) throw new Error(r.error)
  return r.value / 1000
}

async function listOnce(s) {
  const r = await inPage(s, async (b, size) => {
    const start = performance.now()
    const v = await b.invoke('test_byte_list', { size })
    if (v.length !== size) throw 'short byte list'
    return performance.now() - start
  }, LIST_BYTES)
  if (!r.ok) throw new Error(r.error)
  return r.value / 1000
}

async function copyOnce(s, total, chunk) {
  const r = await inPage(s, (b, total, chunk) => b.invoke('test_copy_reference', { totalBytes: total, chunkBytes: chunk }), total, chunk)
  if (!r.ok) throw new Error(r.error)
  return r.value.nanos / 1e9
}

async function main() {
  const home = makeHome(OUT)
  const driver = await Driver.start(OUT, home.env)
  const s = await driver.session(APP)
  try {
    await s.manage().setTimeouts({ script: 120000 })
    await s.wait(until.elementLocated(By.css('[data-testid="home"]')), 15000)
    const ours = [], reference = [], list = [], listRef = []
    for (let i = 0; i < ROUNDS; i++) {
      ours.push(STREAM_BYTES / MiB / (await streamOnce(s)))
      reference.push(STREAM_BYTES / MiB / (await copyOnce(s, STREAM_BYTES, CHUNK)))
      list.push(await listOnce(s))
      listRef.push(await copyOnce(s, LIST_BYTES, LIST_BYTES))
    }
    const o = median(ours), r = median(reference), l = median(list), lr = median(listRef)
    console.log(`bridge byte-list reply of 25 MiB: ours ${l.toFixed(3)} seconds, reference ${lr.toFixed(4)} seconds, ratio ${(l / lr).toFixed(1)}`)
    console.log(`bridge: ours ${o.toFixed(1)} MiB/s, reference ${r.toFixed(1)} MiB/s, ratio ${(o / r).toFixed(3)}`)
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
