import { PlaceholderPage } from './shared/PlaceholderPage';

export default function Eventos() {
  return <PlaceholderPage title="Eventos" />;
}
