// A part of the browser that its view creates once and hands to its children through provide/inject.
import { inject, provide, type InjectionKey } from 'vue'

export function sharedPart<T>(name: string) {
  const key: InjectionKey<T> = Symbol(name)
  return {
    provide: (part: T) => provide(key, part),
    use(): T {
      const part = inject(key)
      if (!part) throw new Error(`${name} is used outside the file browser`)
      return part
    },
  }
}
