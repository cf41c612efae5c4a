// What a generated command function is: a typed call of one backend command by its name.
import { invoke, invokeBytes } from './index'

export type { Channel } from './index'

// A command whose arguments are all optional may be called with none.
type ArgList<A> = Record<string, never> extends A ? [args?: A] : [args: A]

interface Named<A> {
  /** The backend's name of the command. */
  readonly commandName: string
  /** The same call, answered as bytes (a list of byte values, or raw bytes). */
  bytes(...args: ArgList<A>): Promise<Uint8Array>
}

/** A command whose reply is a described record. */
export interface TypedCommand<A, R> extends Named<A> {
  (...args: ArgList<A>): Promise<R>
}

/** A command whose reply the table does not describe: the caller says what it expects. */
export interface Command<A> extends Named<A> {
  <T = unknown>(...args: ArgList<A>): Promise<T>
}

/** Any command, for code that passes a command along with arguments built for it. */
export interface AnyCommand {
  readonly commandName: string
  (args: never): Promise<unknown>
}

/** The arguments a command takes. */
export type ArgsOf<C> = C extends Named<infer A> ? A : never

export function command<A>(name: string): Command<A>
export function command<A, R>(name: string): TypedCommand<A, R>
export function command<A>(name: string) {
  const call = (args?: A) => invoke(name, (args ?? {}) as Record<string, unknown>)
  return Object.assign(call, {
    commandName: name,
    bytes: (args?: A) => invokeBytes(name, (args ?? {}) as Record<string, unknown>),
  })
}
