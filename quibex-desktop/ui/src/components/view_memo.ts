// A view that is drawn again only when its props changed by its own measure: its parent may be
// drawn many times a second (a busy show's snapshots) while most of its children show the same.
import { Component, h, type ComponentType, type FunctionComponent } from 'preact';

export function memoView<P extends object>(view: FunctionComponent<P>, same: (before: P, after: P) => boolean): ComponentType<P> {
  class Memo extends Component<P> {
    shouldComponentUpdate(next: P) {
      return !same(this.props, next);
    }
    render(props: P) {
      return h(view, props);
    }
  }
  return Memo;
}
