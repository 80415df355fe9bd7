import { PlaceholderPage } from './shared/PlaceholderPage';

export default function Albums() {
  return <PlaceholderPage title="Álbuns" />;
}
