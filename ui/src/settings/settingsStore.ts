// Each window's settings module over store.json: a reactive mirror read synchronously by
// the components, and writes serialised on one chain per window.
import { reactive } from 'vue'
import { Store } from '@/platform'
import { SETTINGS_FILE } from './keys'

// What the module needs of a store handle.
export interface StoreHandle {
  get(key: string): Promise<unknown>
  set(key: string, value: unknown): Promise<void>
  has(key: string): Promise<boolean>
  delete(key: string): Promise<boolean>
  entries(): Promise<[string, unknown][]>
  save(): Promise<void>
}

export const STOP_PREFIX = '设置恢复失败，已停止写入设置，请重启Zentho：'

export const errorText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : String(e)

export interface SettingsStore {
  readonly mirror: Record<string, unknown>
  loadSettings(): Promise<void>
  get<T = unknown>(key: string): T | undefined
  set(key: string, value: unknown): Promise<void>
  setWithRollback<T>(key: string, update: (current: T | undefined) => T): Promise<T>
  stopText(): string
}

export function createSettingsStore(open: () => Promise<StoreHandle>): SettingsStore {
  const mirror = reactive<Record<string, unknown>>({})
  let handle: Promise<StoreHandle> | null = null
  const store = () => (handle ??= open())
  let chain: Promise<unknown> = Promise.resolve()
  let stop = ''

  // Runs `task` after every earlier write; a failure does not break the chain.
  function queue<T>(task: () => Promise<T>): Promise<T> {
    const run = chain.then(task)
    chain = run.catch(() => {})
    return run
  }

  return {
    mirror,
    stopText: () => stop,

    async loadSettings() {
      try {
        const entries = await (await store()).entries()
        for (const [k, v] of entries) mirror[k] = v
      } catch (e) {
        console.error('配置加载失败:', e)
      }
    },

    get<T>(key: string) {
      return mirror[key] as T | undefined
    },

    set(key, value) {
      if (stop) return Promise.reject(stop)
      mirror[key] = value
      return queue(async () => {
        if (stop) throw stop
        const s = await store()
        await s.set(key, value)
        await s.save()
      })
    },

    setWithRollback<T>(key: string, update: (current: T | undefined) => T) {
      return queue(async () => {
        if (stop) throw stop
        const s = await store()
        const had = await s.has(key)
        const stored = had ? ((await s.get(key)) as T) : undefined
        const mirrorHad = Object.prototype.hasOwnProperty.call(mirror, key)
        const mirrorOld = mirror[key]
        const next = update(stored)
        try {
          await s.set(key, next)
          await s.save()
          mirror[key] = next
          return next
        } catch (first) {
          if (mirrorHad) mirror[key] = mirrorOld
          else delete mirror[key]
          try {
            if (had) await s.set(key, stored)
            else await s.delete(key)
            await s.save()
          } catch (restore) {
            stop = STOP_PREFIX + errorText(restore)
            throw `${errorText(first)}；${stop}`
          }
          throw errorText(first)
        }
      })
    },
  }
}

// The window's own settings module; its store handle opens on first use.
export const settingsStore = createSettingsStore(() => Store.load(SETTINGS_FILE))
