// A load harness, not a check: a folder upload of 10,000 files through the real store against a
// scripted backend that crawls in batches and then ends files at a steady pace at the batch's gate,
// 3 at once. It prints the page's own CPU per file, the longest stretch the page held its thread
// and how long the gate sat with a free place and nothing waiting. Run it with
//   QUILLORA_UI_LOAD=1 npx vitest run src/composables/folderUploadLoad.test.ts
import {
  sftpBatchCreateRemoteDirs,
  sftpCheckConflict,
  sftpCrawlLocalPaths,
  sftpListRemote,
  sftpResetCancelTransfers,
  transferGateRun,
  transferGateWithdraw,
} from '@/bridge/commands'
import { describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { watch } from 'vue'
import { fakeBridge } from '@/bridge/fake'
import { useSshStore } from '@/stores/ssh'
import { useSftpStore } from '@/stores/sftp'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const FILES = 10_000
const FOLDERS = 100
const CRAWL_BATCH = 250
const FILES_PER_SECOND = 2_500
const TICK_MS = 1
const WIDTH = 3

interface Call {
  left: number
  ends: { transfer_id: string; error: null; withdrawn: boolean }[]
  resolve: (ends: unknown) => void
}
interface GateFile {
  id: string
  call: Call
  endsAt: number
}

function scriptedBackend() {
  const waiting: GateFile[] = []
  const running: GateFile[] = []
  let gateName = ''
  let sent = 0
  let dryMs = 0
  let calls = 0
  let lastTick = performance.now()
  let timer: ReturnType<typeof setInterval> | null = null

  const tick = () => {
    const now = performance.now()
    // Time with a free place and nothing waiting, once the first file arrived and before the last.
    if (sent > 0 && sent < FILES && running.length < WIDTH && !waiting.length) dryMs += now - lastTick
    lastTick = now
    for (let i = running.length - 1; i >= 0; i--) {
      const file = running[i]
      if (file.endsAt > now) continue
      running.splice(i, 1)
      fakeBridge.emit(`sftp:progress:${file.id}`, {
        transfer_id: file.id,
        bytes_transferred: 4096,
        total_bytes: 4096,
        speed_bytes_per_sec: 0,
        is_complete: true,
        error: null,
      })
      const end = { transfer_id: file.id, error: null, withdrawn: false }
      fakeBridge.emit('sftp:gate:done', { gate: gateName, ...end })
      file.call.ends.push(end)
      if (--file.call.left === 0) file.call.resolve(file.call.ends)
    }
    // Each file takes WIDTH / FILES_PER_SECOND seconds in its place.
    while (running.length < WIDTH && waiting.length) {
      const file = waiting.shift()!
      file.endsAt = now + (WIDTH * 1000) / FILES_PER_SECOND
      running.push(file)
      fakeBridge.emit('sftp:gate:started', { gate: gateName, transfer_id: file.id })
    }
  }

  fakeBridge.handle(
    transferGateRun,
    (args) =>
      new Promise((resolve) => {
        calls++
        gateName = String(args.gate)
        const files = args.files as { transferId: string }[]
        const call: Call = { left: files.length, ends: [], resolve }
        for (const f of files) waiting.push({ id: f.transferId, call, endsAt: 0 })
        sent += files.length
        timer ??= setInterval(tick, TICK_MS)
      }),
  )
  fakeBridge.handle(transferGateWithdraw, () => 0)
  fakeBridge.handle(
    sftpCrawlLocalPaths,
    ({ crawlId }) =>
      new Promise((resolve) => {
        const files = Array.from({ length: FILES }, (_, i) => ({
          local_path: `/l/tree/d${i % FOLDERS}/f${i}.bin`,
          remote_path: `/r/tree/d${i % FOLDERS}/f${i}.bin`,
          file_name: `f${i}.bin`,
          size: 4096,
        }))
        const directories = Array.from({ length: FOLDERS }, (_, d) => ({
          local_path: `/l/tree/d${d}`,
          remote_path: `/r/tree/d${d}`,
          dir_name: `d${d}`,
        }))
        let at = 0
        const batch = () => {
          const part = files.slice(at, at + CRAWL_BATCH)
          at += part.length
          fakeBridge.emit('sftp:crawl:local_batch', {
            crawl_id: crawlId,
            files: part,
            total_files: at,
            total_directories: FOLDERS,
          })
          if (at < FILES) setTimeout(batch, 1)
          else resolve({ files, directories, ignored: [] })
        }
        setTimeout(batch, 1)
      }),
  )
  fakeBridge.handle(sftpCheckConflict, () => ({ exists: false }))
  for (const cmd of [
    sftpBatchCreateRemoteDirs.commandName,
    sftpResetCancelTransfers.commandName,
    sftpListRemote.commandName,
  ])
    fakeBridge.handle(cmd, () => ['/r', []])
  return {
    stats: () => ({ dryMs, calls }),
    stop: () => timer !== null && clearInterval(timer),
  }
}

describe.skipIf(!process.env.QUILLORA_UI_LOAD)('folder upload under load', () => {
  it('10,000 files through the store', async () => {
    setActivePinia(createPinia())
    fakeBridge.reset()
    localStorage.clear()
    useSshStore().sessions = [
      {
        sessionId: 's',
        host: 'h',
        port: 22,
        username: 'u',
        protocol: 'sftp',
        status: 'connected',
        allowInvalidCerts: false,
      },
    ]
    const backend = scriptedBackend()
    const store = useSftpStore()
    store.queue.maxSimultaneousTransfers = WIDTH
    // What the window's views follow on every change.
    watch(
      () => store.queue.activeRowCount,
      () => {},
    )
    watch(
      () => store.activeFolderUpload?.completedFiles,
      () => {},
    )

    // The longest stretch the thread was held, first half second and after.
    let last = performance.now()
    let longestStart = 0
    let longest = 0
    const begin = performance.now()
    const lag = setInterval(() => {
      const now = performance.now()
      const gap = now - last
      last = now
      if (now - begin < 500) longestStart = Math.max(longestStart, gap)
      else longest = Math.max(longest, gap)
    }, 1)

    const profiling = process.env.QUILLORA_UI_LOAD === 'profile'
    const inspector = profiling ? new (await import('node:inspector')).Session() : null
    const post = (method: string, params?: object) =>
      new Promise<any>((resolve, reject) =>
        inspector!.post(method, params ?? {}, (e, r) => (e ? reject(e) : resolve(r))),
      )
    if (inspector) {
      inspector.connect()
      await post('Profiler.enable')
      await post('Profiler.start')
    }
    const cpu = process.cpuUsage()
    const report = await store.pipeline.startBatchUpload(
      's',
      [{ name: 'tree', path: '/l/tree', is_dir: true, is_symlink: false, size: 0, modified: 0 }],
      '/r',
    )
    const used = process.cpuUsage(cpu)
    const wall = performance.now() - begin
    clearInterval(lag)
    if (inspector) {
      const { profile } = await post('Profiler.stop')
      ;(await import('node:fs')).writeFileSync('/tmp/folder-upload.cpuprofile', JSON.stringify(profile))
    }
    backend.stop()
    const { dryMs, calls } = backend.stats()
    // The scripted backend's own share is small; its emits run the page's listeners.
    const pageUs = (used.user + used.system) / FILES
    console.log(
      `wall ${wall.toFixed(0)} ms (ideal ${((FILES * 1000) / FILES_PER_SECOND).toFixed(0)}), page CPU ${pageUs.toFixed(1)} us/file (includes timer wakes), ` +
        `longest task ${longestStart.toFixed(1)} ms at start / ${longest.toFixed(1)} ms after, gate dry ${dryMs.toFixed(0)} ms, ${calls} gate calls`,
    )
    expect([...report.rows.values()].filter((r) => r.outcome === 'completed')).toHaveLength(FILES)
  }, 120_000)
})
