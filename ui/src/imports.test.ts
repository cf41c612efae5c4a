// The interface's modules form no import circle: a circle makes one module read the other's
// exports before they exist (or hides two halves that can only be understood together). Type-only
// imports count as well; only the editors' lazy imports (`import('...')`) are left out, since they
// load after both sides exist.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const SRC = dirname(fileURLToPath(import.meta.url))
const STATIC_IMPORT = /(?:^|[\s;])(?:import|export)\s+(?:type\s+)?(?:[^'";]*?\sfrom\s+)?['"]([^'"]+)['"]/g

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return sourceFiles(path)
    return /\.(ts|vue)$/.test(name) && !/\.test\.ts$/.test(name) && !name.endsWith('.d.ts') ? [path] : []
  })
}

/** The module file a specifier names, or null for a package or a file that is no module of ours. */
function resolveSpecifier(from: string, spec: string, known: ReadonlySet<string>): string | null {
  const base = spec.startsWith('@/')
    ? join(SRC, spec.slice(2))
    : spec.startsWith('.')
      ? resolve(dirname(from), spec)
      : null
  if (!base) return null
  for (const candidate of [base, `${base}.ts`, `${base}.vue`, join(base, 'index.ts')])
    if (known.has(candidate)) return candidate
  return null
}

/** Without comments: a commented-out import is none. */
const code = (text: string) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`])\/\/.*$/gm, '$1')

function scriptText(path: string, text: string): string {
  if (!path.endsWith('.vue')) return code(text)
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => code(m[1])).join('\n')
}

export function importGraph(files: readonly string[], read: (path: string) => string): Map<string, string[]> {
  const known = new Set(files)
  const graph = new Map<string, string[]>()
  for (const file of files) {
    const targets = [...read(file).matchAll(STATIC_IMPORT)]
      .map((m) => resolveSpecifier(file, m[1], known))
      .filter((t): t is string => t !== null)
    graph.set(file, [...new Set(targets)])
  }
  return graph
}

/** Every circle of the graph, each once, as the path from its first module back to it. */
export function circles(graph: ReadonlyMap<string, readonly string[]>): string[][] {
  const found: string[][] = []
  const seen = new Set<string>()
  const state = new Map<string, 'open' | 'done'>()
  const stack: string[] = []
  const visit = (node: string) => {
    state.set(node, 'open')
    stack.push(node)
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') {
        const loop = stack.slice(stack.indexOf(next))
        const key = [...loop].sort().join('|')
        if (!seen.has(key)) {
          seen.add(key)
          found.push([...loop, next])
        }
      } else if (!state.has(next)) {
        visit(next)
      }
    }
    stack.pop()
    state.set(node, 'done')
  }
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node)
  return found
}

describe('imports of the interface', () => {
  it('finds the circles of a small graph, type-only and re-exports included, lazy imports not', () => {
    const at = (name: string) => join(SRC, 'fake', name)
    const files: Record<string, string> = {
      [at('a.ts')]: "import { b } from './b'\nimport x from 'vue'",
      [at('b.ts')]: "import type { C } from '@/fake/c'\nexport * from './d'",
      [at('c.ts')]: "export { a } from './a'",
      [at('d.vue')]:
        "<template/><script setup lang=\"ts\">\n// import { a } from './a'\nconst e = () => import('./e')\n</script>",
      [at('e.ts')]: "import {\n  d,\n} from './d.vue'",
    }
    const graph = importGraph(Object.keys(files), (path) => scriptText(path, files[path]))
    const named = circles(graph).map((loop) => loop.map((p) => relative(at(''), p)))
    expect(named).toEqual([['a.ts', 'b.ts', 'c.ts', 'a.ts']])
  })

  it('form no circle in ui/src', () => {
    const loops = circles(importGraph(sourceFiles(SRC), (path) => scriptText(path, readFileSync(path, 'utf8')))).map(
      (loop) => loop.map((p) => relative(SRC, p)).join(' -> '),
    )
    expect(loops).toEqual([])
  })
})
