// The key-value store of the back end. A store is named by its file name in the per-user
// data folder; every handle on one name, in any window, reaches the same instance. Changes
// are written shortly after the last one, or at once by save().
import { invoke } from './ipc'

export class Store {
  private constructor(readonly path: string) {}

  static async load(path: string): Promise<Store> {
    await invoke('plugin:store|load', { path })
    return new Store(path)
  }

  private call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:store|${cmd}`, { path: this.path, ...args })
  }

  async get<T = unknown>(key: string): Promise<T | undefined> {
    const v = await this.call<T | null | undefined>('get', { key })
    return v === null ? undefined : (v as T | undefined)
  }
  set(key: string, value: unknown): Promise<void> { return this.call('set', { key, value }) }
  has(key: string): Promise<boolean> { return this.call('has', { key }) }
  delete(key: string): Promise<boolean> { return this.call('delete', { key }) }
  keys(): Promise<string[]> { return this.call('keys') }
  entries<T = unknown>(): Promise<[string, T][]> { return this.call('entries') }
  length(): Promise<number> { return this.call('length') }
  save(): Promise<void> { return this.call('save') }
  reload(): Promise<void> { return this.call('reload') }
}
