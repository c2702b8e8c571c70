// A component that renders again only when its properties differ by `same`. The page uses plain
// Preact throughout: its React compatibility layer, once any module loads it, changes how every
// field of the page reports its events (a field's change handler would run at each key).
import { Component, type ComponentChildren } from 'preact';

export function renderOnChange<P>(same: (a: P, b: P) => boolean, view: (props: P) => ComponentChildren) {
  return class extends Component<P> {
    shouldComponentUpdate(next: P) {
      return !same(this.props as P, next);
    }
    render() {
      return view(this.props as P);
    }
  };
}
