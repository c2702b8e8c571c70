import './styles.css';
import { render } from 'preact';
import { App, NoToken, type AppInfo } from './app';
import { Bridge, tokenFromHash } from './bridge';
import { startGridSizingFallback } from './components/grid_sizing_fallback';

async function start() {
  const root = document.getElementById('root')!;
  const token = tokenFromHash(window.location.hash);
  if (!token) {
    render(<NoToken />, root);
    return;
  }
  const bridge = new Bridge(token);
  let info: AppInfo;
  try {
    info = (await bridge.call('app_info')) as AppInfo;
  } catch {
    render(<NoToken />, root);
    return;
  }
  document.title = info.title;
  render(<App bridge={bridge} info={info} />, root);
}

startGridSizingFallback();
void start();
