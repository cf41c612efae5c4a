// The quick look's rules that need no component: file kinds, labels, media types, and the two
// renderers whose output goes into the page as HTML (both escape every text piece first).

export type PreviewKind = 'image' | 'svg' | 'markdown' | 'json' | 'audio' | 'video' | 'pdf' | 'code' | 'binary'

const KIND_EXTENSIONS: [PreviewKind, string[]][] = [
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'avif']],
  ['svg', ['svg']],
  ['markdown', ['md', 'markdown', 'mdown', 'mkd']],
  ['json', ['json', 'geojson', 'jsonld', 'map']],
  ['audio', ['mp3', 'wav', 'ogg', 'flac', 'aac', 'm4a', 'wma']],
  ['video', ['mp4', 'webm', 'mov', 'mkv', 'ogv']],
  ['pdf', ['pdf']],
  [
    'code',
    [
      'ts',
      'js',
      'jsx',
      'tsx',
      'vue',
      'rs',
      'py',
      'go',
      'html',
      'htm',
      'css',
      'scss',
      'sass',
      'less',
      'yaml',
      'yml',
      'toml',
      'xml',
      'sh',
      'bash',
      'zsh',
      'ps1',
      'bat',
      'cmd',
      'sql',
      'c',
      'cpp',
      'cc',
      'h',
      'hpp',
      'java',
      'kt',
      'php',
      'rb',
      'lua',
      'swift',
      'dart',
      'env',
      'gitignore',
      'dockerfile',
      'makefile',
      'lock',
      'log',
      'txt',
      'csv',
      'tsv',
      'conf',
      'ini',
      'diff',
      'patch',
    ],
  ],
]
const CODE_NAMES = ['dockerfile', 'makefile', 'license']

/** Kinds whose preview needs the file's bytes rather than its text. */
export const BYTE_KINDS: ReadonlySet<PreviewKind> = new Set(['image', 'audio', 'video', 'pdf'])

/** After the last ".", lower-cased; empty without a ".". */
export function extensionOf(name: string): string {
  const at = name.lastIndexOf('.')
  return at < 0 ? '' : name.slice(at + 1).toLowerCase()
}

export function previewKind(name: string): PreviewKind {
  const ext = extensionOf(name)
  for (const [kind, exts] of KIND_EXTENSIONS) if (exts.includes(ext)) return kind
  const lower = name.toLowerCase()
  if (lower.startsWith('.') || CODE_NAMES.includes(lower)) return 'code'
  return 'binary'
}

export function kindLabel(name: string): string {
  const ext = extensionOf(name).toUpperCase()
  switch (previewKind(name)) {
    case 'image':
      return `${ext} Image`
    case 'svg':
      return 'SVG Vector'
    case 'markdown':
      return 'Markdown'
    case 'json':
      return 'JSON Data'
    case 'audio':
      return `${ext} Audio`
    case 'video':
      return `${ext} Video`
    case 'pdf':
      return 'PDF Document'
    case 'code':
      return `${ext || 'Source'} File`
    default:
      return 'Binary File'
  }
}

export const KIND_SYMBOLS: Record<PreviewKind, string> = {
  image: '🖼️',
  svg: '🖼️',
  markdown: '📝',
  json: '{ }',
  audio: '🎵',
  video: '🎬',
  pdf: '📄',
  code: '📄',
  binary: '📄',
}

const MEDIA_TYPES: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  svg: 'image/svg+xml',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  flac: 'audio/flac',
  aac: 'audio/aac',
  m4a: 'audio/mp4',
  mp4: 'video/mp4',
  webm: 'video/webm',
  pdf: 'application/pdf',
}

export const mediaType = (name: string) => MEDIA_TYPES[extensionOf(name)] ?? 'application/octet-stream'

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' }
export const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (c) => ESCAPES[c])

// Inline marks of a paragraph, applied to text that is already escaped.
const inline = (escaped: string) =>
  escaped
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/\*([^*]+)\*/g, '<em>$1</em>')

/** Markdown as HTML, line by line; every piece of the source is escaped before it is marked up. */
export function renderMarkdown(source: string): string {
  const out: string[] = []
  let block: string[] | null = null
  const closeBlock = () => {
    out.push(`<pre class="md-code"><code>${escapeHtml(block!.join('\n').trimEnd())}</code></pre>`)
    block = null
  }
  for (const line of source.split(/\r?\n/)) {
    if (line.startsWith('```')) {
      if (block) closeBlock()
      else block = []
      continue
    }
    if (block) {
      block.push(line)
      continue
    }
    const rest = (n: number) => escapeHtml(line.slice(n))
    const trimmed = line.trim()
    if (line.startsWith('# ')) out.push(`<h1>${rest(2)}</h1>`)
    else if (line.startsWith('## ')) out.push(`<h2>${rest(3)}</h2>`)
    else if (line.startsWith('### ')) out.push(`<h3>${rest(4)}</h3>`)
    else if (line.startsWith('> ')) out.push(`<blockquote>${rest(2)}</blockquote>`)
    else if (line.startsWith('- [ ] ') || line.startsWith('* [ ] '))
      out.push(`<div class="md-task"><input type="checkbox" disabled> ${rest(6)}</div>`)
    else if (line.startsWith('- [x] ') || line.startsWith('* [x] '))
      out.push(`<div class="md-task"><input type="checkbox" disabled checked> <s>${rest(6)}</s></div>`)
    else if (line.startsWith('- ') || line.startsWith('* ')) out.push(`<li>${rest(2)}</li>`)
    else if (trimmed === '---' || trimmed === '***') out.push('<hr>')
    else if (!trimmed) out.push('<div class="md-gap"></div>')
    else out.push(`<p>${inline(escapeHtml(line))}</p>`)
  }
  if (block) closeBlock()
  return out.join('\n')
}

// Tokens of JSON text after escaping: a string (then maybe a key's colon), a literal, a number.
const JSON_TOKEN =
  /(&quot;(?:[^&\\]|\\.|&(?!quot;))*?&quot;)(\s*:)?|\b(true|false)\b|\bnull\b|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g

/** JSON indented by two spaces, escaped and coloured; text that does not parse only escaped. */
export function renderJson(source: string): string {
  let pretty: string
  try {
    pretty = JSON.stringify(JSON.parse(source), null, 2)
  } catch {
    return escapeHtml(source)
  }
  return escapeHtml(pretty).replace(
    JSON_TOKEN,
    (token, str: string | undefined, colon: string | undefined, bool: string | undefined) => {
      if (str !== undefined)
        return colon !== undefined
          ? `<span class="json-key">${str}</span>${colon}`
          : `<span class="json-string">${str}</span>`
      if (bool !== undefined) return `<span class="json-bool">${token}</span>`
      if (token === 'null') return `<span class="json-null">${token}</span>`
      return `<span class="json-number">${token}</span>`
    },
  )
}
