// The toolbar's analysis state of each board: whether it is analysed and which sides the
// engine plays, created on first use.
import { reactive } from 'vue'

export interface EngineConfig {
  isAnalyzing: boolean
  label: string
  icon: string
  engine: { red: boolean; black: boolean }
}

const configs = reactive<Record<string, EngineConfig>>({})

export function engineConfigFor(boardId: string): EngineConfig {
  if (!configs[boardId]) configs[boardId] = { isAnalyzing: false, label: '分析', icon: 'analysis', engine: { red: false, black: false } }
  return configs[boardId]
}

// Marks the board analysing or not, with the button's label and icon.
export function setAnalysing(boardId: string, on: boolean) {
  const c = engineConfigFor(boardId)
  c.isAnalyzing = on
  c.label = on ? '停止' : '分析'
  c.icon = on ? 'stop' : 'analysis'
  if (on) c.engine.red = c.engine.black = false
}
