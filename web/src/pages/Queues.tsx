import { PlaceholderPage } from './shared/PlaceholderPage';

export default function Queues() {
  return <PlaceholderPage title="Fila" />;
}
