// Loaded by messageBox.ts only: a module of its own lets the bundler put Element Plus's
// message box into a chunk of its own.
import 'element-plus/es/components/message-box/style/css'
export { ElMessageBox } from 'element-plus'
