import { reactive } from 'vue'

// The engine list of the settings window: entries as store.json keeps them under
// "engine_config", and the add / edit / delete rules of its editor.

export interface EngineConfig {
  path?: string
  name?: string
  agree?: string
  thinkModel: 'depth' | 'time'
  depth: number
  time: number
  hash: number
  thread: number
  slide: 'red' | 'black' | 'all'
  level: number
  rule: 'ChineseRule' | 'SkyRule' | 'AsianRule'
  sixty_move_rule: boolean
  Rule60MaxPly: number
  multi_pv: number
  [key: string]: unknown
}

export const newEngineEntry = (): EngineConfig => ({
  thinkModel: 'depth', depth: 20, time: 3, hash: 250, thread: 1, slide: 'all', level: 20,
  rule: 'AsianRule', sixty_move_rule: true, Rule60MaxPly: 120, multi_pv: 1,
})

// The file name of a chosen program (after the last backslash or slash).
export function applyChosenPath(entry: EngineConfig, path: string): void {
  entry.path = path
  entry.name = path.split(/[\\/]/).pop() ?? path
  entry.agree = 'uci'
}

export const engineList = (v: unknown): EngineConfig[] => (Array.isArray(v) ? (v as EngineConfig[]) : [])

// The editor's state over a list it changes in place.
export function createEngineEditor(list: EngineConfig[]) {
  const s = reactive({
    list,
    selected: null as EngineConfig | null,
    mode: 'add' as 'add' | 'edit',
    form: null as EngineConfig | null,
    editIndex: -1,
    open: false,
  }) as {
    list: EngineConfig[]
    selected: EngineConfig | null
    mode: 'add' | 'edit'
    form: EngineConfig | null
    editIndex: number
    open: boolean
  }
  return {
    state: s,
    add() {
      s.mode = 'add'
      s.form = newEngineEntry()
      s.open = true
    },
    edit(): boolean {
      if (!s.selected) return false
      s.mode = 'edit'
      s.form = s.selected
      s.editIndex = s.list.findIndex((e) => e.path === s.selected!.path)
      s.open = true
      return true
    },
    remove(): boolean {
      if (!s.selected) return false
      const i = s.list.findIndex((e) => e.path === s.selected!.path)
      if (i >= 0) s.list.splice(i, 1)
      s.selected = null
      return true
    },
    // Answers the warning to show, or null when the dialog closed.
    save(): string | null {
      const f = s.form
      if (!f || !f.path) return '请选择引擎！'
      if (s.mode === 'add') s.list.push(f)
      else if (s.editIndex >= 0) s.list[s.editIndex] = f
      s.open = false
      return null
    },
    cancel() {
      s.open = false
    },
  }
}

// A size text "1.5vw" split into its number and unit; anything else is 14px.
export function splitSize(v: unknown): { num: string; unit: string } {
  const m = /^(\d+(?:\.\d+)?)([a-zA-Z]+|%)$/.exec(String(v ?? '').trim())
  return m ? { num: m[1], unit: m[2] } : { num: '14', unit: 'px' }
}

// One arrow-key step of a size field: 0.1 for vw, else 1; never below 0.1.
export function stepSize(num: string, unit: string, dir: 1 | -1, base: number): string {
  const step = unit === 'vw' ? 0.1 : 1
  const cur = Number.parseFloat(num)
  const start = Number.isFinite(cur) && /^\s*-?\d+(\.\d+)?\s*$/.test(num) ? cur : base
  const next = Math.max(0.1, start + dir * step)
  return unit === 'vw' ? next.toFixed(1) : String(Math.round(next))
}
