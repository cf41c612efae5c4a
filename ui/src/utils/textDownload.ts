// A text the page hands to the web view as a file download, and where the window saved it: the
// shell answers each download with the file it wrote or why it wrote none.
import { listen } from '@/bridge'

export const DOWNLOAD_SAVED_EVENT = 'window:download-saved'
export const DOWNLOAD_FAILED_EVENT = 'window:download-failed'
/** Outside the window nobody answers: after this long the file's fate is unknown. */
const ANSWER_WAIT_MS = 15_000

export type DownloadEnd = { path: string } | { error: string } | null

export async function saveTextDownload(name: string, text: string): Promise<DownloadEnd> {
  let settle: (end: DownloadEnd) => void = () => {}
  const ended = new Promise<DownloadEnd>((resolve) => (settle = resolve))
  const unlisten = await Promise.all([
    listen<{ path: string }>(DOWNLOAD_SAVED_EVENT, ({ payload }) => settle({ path: payload.path })),
    listen<{ error: string }>(DOWNLOAD_FAILED_EVENT, ({ payload }) => settle({ error: payload.error })),
  ]).catch(() => [] as (() => void)[])
  const timer = setTimeout(() => settle(null), ANSWER_WAIT_MS)
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }))
  try {
    const a = document.createElement('a')
    a.href = url
    a.download = name
    a.style.display = 'none'
    document.body.appendChild(a)
    a.click()
    a.remove()
    return await ended
  } finally {
    clearTimeout(timer)
    for (const off of unlisten) off()
    setTimeout(() => URL.revokeObjectURL(url), 10_000)
  }
}
