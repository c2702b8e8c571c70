import './styles.css';
import { render } from 'preact';
import { App, NoToken, type AppInfo } from './app';
import { Bridge, tokenFromHash } from './bridge';
import { startGridSizingFallback } from './components/grid/grid_sizing_fallback';
import { LinkNotice, watchLink } from './components/window/link_notice';
import { isAway } from './link';

async function start() {
  const root = document.getElementById('root')!;
  const token = tokenFromHash(window.location.hash);
  if (!token) {
    render(<NoToken />, root);
    return;
  }
  const bridge = new Bridge(token);
  // Whether the program is there: its notice is drawn beside the window, over it.
  const watch = watchLink(bridge, () => window.location.reload());
  const notice = document.createElement('div');
  document.body.append(notice);
  render(<LinkNotice link={watch.link} page={root} />, notice);
  let info: AppInfo;
  try {
    info = (await bridge.call('app_info')) as AppInfo;
  } catch {
    // A program that is not there, or a token from an earlier start: the notice says so (and
    // the page comes back by itself once the program is there again).
    if (isAway(watch.link.value)) return;
    render(<NoToken />, root);
    return;
  }
  document.title = info.title;
  render(<App bridge={bridge} info={info} />, root);
}

startGridSizingFallback();
void start();
